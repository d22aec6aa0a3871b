// The command line's values, parsed strictly: the whole text must be the
// value, and anything the board cannot use is refused with a message that
// quotes the text. Kept apart from the option table so each parser can be
// tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/virtual_time.h"

namespace s3c2440 {

// A parsed value, or the message saying why the text is not one.
template <typename T>
struct Parsed {
  std::variant<T, std::string> result;
  bool ok() const { return result.index() == 0; }
  const T& value() const { return std::get<0>(result); }
  const std::string& error() const { return std::get<1>(result); }
};

// A positive, finite number of seconds ("20", "1.5", "2e3"), or of `unit`,
// that board time can hold: picoseconds in 64 bits, up to kEndOfTime, about
// 213 days.
Parsed<Time> parseSeconds(std::string_view text, Time unit = kSecond);

// A 32-bit address, decimal or 0x-hexadecimal, word-aligned (ARM code is
// entered there).
Parsed<std::uint32_t> parseAddress(std::string_view text);

// A crystal frequency: a number of Hz, kHz or MHz ("12000000", "12MHz",
// "16.9344 MHz"), a whole number of hertz from 1 MHz to 100 MHz.
Parsed<std::uint64_t> parseFrequency(std::string_view text);

// A whole number, decimal or 0x-hexadecimal, that fits in 64 bits (the
// user of the value checks its range).
Parsed<std::uint64_t> parseNumber(std::string_view text);

// A count of instructions, decimal; at most 2^64 - 2 (the highest count means "no limit").
Parsed<std::uint64_t> parseInstructions(std::string_view text);

// An amount of host memory: a whole number of bytes, or of KiB, MiB or GiB
// with the suffix K, M or G (QEMU's -m convention: "256M", "1G", "0").
Parsed<std::uint64_t> parseMemorySize(std::string_view text);

}  // namespace s3c2440
