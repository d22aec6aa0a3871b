// How the programs print a clock and an exact instant of board time.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/virtual_time.h"

namespace s3c2440 {

inline std::string megahertz(std::uint64_t hz) { return fmt::format("{:.3f} MHz", static_cast<double>(hz) / 1e6); }

// Seconds with all twelve digits of the picoseconds.
inline std::string exactSeconds(Time t) { return fmt::format("{}.{:012d}", t / kSecond, t % kSecond); }

}  // namespace s3c2440
