// Virtual time: the only clock the emulator knows. One unit is a picosecond,
// so a 64-bit count covers about 213 days of board time, and every period the
// board uses (1/128 s, a UART bit, a PLL cycle) is exact or within 1 ps.
#pragma once

#include <cstdint>

namespace s3c2440 {

using Time = std::uint64_t;  // picoseconds since power-on

inline constexpr Time kPicosecond = 1;
inline constexpr Time kNanosecond = 1000;
inline constexpr Time kMicrosecond = 1000 * kNanosecond;
inline constexpr Time kMillisecond = 1000 * kMicrosecond;
inline constexpr Time kSecond = 1000 * kMillisecond;
inline constexpr Time kNever = ~Time{0};
// The last instant a run reaches: an hour short of the end of 64 bits, so
// that every event the board schedules ahead of it still has an instant.
inline constexpr Time kEndOfTime = kNever - 3600 * kSecond;

// Duration of `cycles` periods of a clock of `hz`, rounded down to a picosecond.
inline constexpr Time cyclesToTime(std::uint64_t cycles, std::uint64_t hz) {
  return static_cast<Time>(static_cast<unsigned __int128>(cycles) * kSecond / hz);
}

// Whole cycles of a clock of `hz` that fit into `t`.
inline constexpr std::uint64_t timeToCycles(Time t, std::uint64_t hz) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * hz / kSecond);
}

inline double toSeconds(Time t) { return static_cast<double>(t) / static_cast<double>(kSecond); }

}  // namespace s3c2440
