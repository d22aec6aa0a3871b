/*
 * Turns the text of options into checked numbers. Each parser copies its text into a terminated
 * string, lets the C library convert it and then checks the range; parseMemorySize tests the
 * characters beforehand, while the others compare the end pointer with the string's end to refuse
 * trailing text. A failure is returned as a message built by the parser's own `refuse`, not
 * thrown. The integer parsers clear errno before strtoull, because it is set on overflow but not
 * reset on success.
 */
#include "io/command_line.h"

#include <fmt/format.h>

#include <cerrno>
#include <cctype>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace s3c2440 {

namespace {

// strtoull takes leading white space and a sign; text with either is
// refused before it sees it.
bool plainStart(std::string_view text) {
  // A NUL inside the text would end the C string early and hide what follows it.
  return !text.empty() && text.find('\0') == std::string_view::npos && text[0] >= '0' && text[0] <= '9';
}

}  // namespace

Parsed<Time> parseSeconds(std::string_view text, Time unit) {
  const std::string s(text);
  const auto refuse = [&](std::string_view why) {
    return Parsed<Time>{fmt::format("'{}' is not a number of seconds board time can run: {}", s, why)};
  };
  const auto tooLong = [&] {
    return refuse(fmt::format("board time holds at most {:.0f} s (about {:.1f} days)", toSeconds(kEndOfTime),
                              toSeconds(kEndOfTime) / 86400));
  };
  char* end = nullptr;
  errno = 0;
  // Text that is empty, starts with white space or holds a NUL never reaches strtold: `end` stays
  // null and the next check refuses it.
  const long double v = s.empty() || std::isspace(static_cast<unsigned char>(s[0])) || s.find('\0') != s.npos
                            ? 0.0L
                            : std::strtold(s.c_str(), &end);
  if (!end || end != s.c_str() + s.size()) return refuse("expected a positive number such as 20 or 1.5e3");
  if (std::isnan(v)) return refuse("it is not a number");
  // NaN is sorted out first because it would fail this comparison too and get the wrong message.
  // Negative infinity ends here.
  if (!(v > 0)) return refuse("it must be positive");
  // Reached by "inf" and by numbers too large for a long double.
  if (std::isinf(v)) return tooLong();
  // With the unit of one second, "1.5" becomes 1500000000000 ps, while "4e-13" is 0.4 ps, rounds
  // to 0 and is refused below. The limits are tested before the cast, since converting a value out
  // of range to an integer is undefined.
  const long double picoseconds = std::round(v * static_cast<long double>(unit));
  if (picoseconds > static_cast<long double>(kEndOfTime)) return tooLong();
  if (picoseconds < 1) return refuse("it is shorter than board time's step of 1 ps");
  return Parsed<Time>{static_cast<Time>(picoseconds)};
}

Parsed<std::uint32_t> parseAddress(std::string_view text) {
  const std::string s(text);
  const auto refuse = [&](std::string_view why) {
    return Parsed<std::uint32_t>{fmt::format("'{}' is not a load address: {}", s, why)};
  };
  if (!plainStart(text)) return refuse("expected a number such as 0 or 0x30000000");
  // Hexadecimal with 0x, else decimal: a leading 0 does not make it octal.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  // After the prefix is skipped, strtoull would take white space or a sign here. A bare "0x" is
  // not counted as hexadecimal and fails at the end check, as decimal conversion stops at the x.
  if (hex && !std::isxdigit(static_cast<unsigned char>(s[2]))) return refuse("expected hexadecimal digits after 0x");
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (end != s.c_str() + s.size()) return refuse("expected a number such as 0 or 0x30000000");
  if (errno == ERANGE || v > 0xFFFFFFFFull) return refuse("it lies beyond the 32-bit address space");
  if (v % 4 != 0) return refuse("ARM code starts on a word boundary (a multiple of 4)");
  return Parsed<std::uint32_t>{static_cast<std::uint32_t>(v)};
}

Parsed<std::uint64_t> parseFrequency(std::string_view text) {
  const std::string s(text);
  const auto refuse = [&](std::string_view why) {
    return Parsed<std::uint64_t>{fmt::format("'{}' is not a crystal frequency: {}", s, why)};
  };
  // The text is split from its end: letters are the unit, and spaces before them are dropped.
  // "16.9344 MHz" gives the unit "mhz" and the first 7 characters as the number.
  std::size_t digits = s.size();
  while (digits > 0 && std::isalpha(static_cast<unsigned char>(s[digits - 1]))) --digits;
  std::string unit = s.substr(digits);
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t number = digits;
  while (number > 0 && s[number - 1] == ' ') --number;
  // A scale of 0 marks an unknown unit; no unit at all means hertz.
  const long double scale = unit == "mhz" ? 1e6L : unit == "khz" ? 1e3L : unit == "hz" || unit.empty() ? 1.0L : 0.0L;
  if (scale == 0 || number == 0 || !plainStart(s)) return refuse("expected a number of Hz, kHz or MHz such as 12MHz");
  const std::string value = s.substr(0, number);
  char* end = nullptr;
  const long double v = std::strtold(value.c_str(), &end) * scale;
  if (end != value.c_str() + value.size() || !std::isfinite(v))
    return refuse("expected a number of Hz, kHz or MHz such as 12MHz");
  if (v != std::floor(v)) return refuse("the crystal's frequency is a whole number of hertz");
  if (v < 1e6L || v > 1e8L) return refuse("the PLLs take a crystal from 1 MHz to 100 MHz");
  return Parsed<std::uint64_t>{static_cast<std::uint64_t>(v)};
}

Parsed<std::uint64_t> parseNumber(std::string_view text) {
  const std::string s(text);
  const auto refuse = [&](std::string_view why) {
    return Parsed<std::uint64_t>{fmt::format("'{}' is not a number: {}", s, why)};
  };
  if (!plainStart(text)) return refuse("expected a whole number such as 681 or 0x2a9");
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex && !std::isxdigit(static_cast<unsigned char>(s[2]))) return refuse("expected hexadecimal digits after 0x");
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (end != s.c_str() + s.size()) return refuse("expected a whole number such as 681 or 0x2a9");
  if (errno == ERANGE) return refuse("it does not fit in 64 bits");
  return Parsed<std::uint64_t>{v};
}

Parsed<std::uint64_t> parseInstructions(std::string_view text) {
  const std::string s(text);
  const auto refuse = [&](std::string_view why) {
    return Parsed<std::uint64_t>{fmt::format("'{}' is not a number of instructions: {}", s, why)};
  };
  if (!plainStart(text)) return refuse("expected a whole number such as 0 or 1000000");
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size()) return refuse("expected a whole number such as 0 or 1000000");
  // The all-ones count stands for "no limit", so it is refused as a number, as is anything that
  // overflows.
  if (errno == ERANGE || v == ~0ull) return refuse(fmt::format("a run counts at most {}", ~0ull - 1));
  return Parsed<std::uint64_t>{v};
}

Parsed<std::uint64_t> parseMemorySize(std::string_view text) {
  const std::string s(text);
  const auto refuse = [&](std::string_view why) {
    return Parsed<std::uint64_t>{fmt::format("'{}' is not an amount of memory: {}", s, why)};
  };
  std::string digits = s;
  int shift = 0;
  if (!digits.empty()) {
    switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
    // A suffix on its own leaves no digits and is refused below.
    if (shift) digits.pop_back();
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return refuse("expected a whole number of bytes, or of K, M or G, such as 256M");
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
  // Compared before shifting, so no bits are lost: with G the largest number is 2^34 - 1. "256M"
  // gives 256 << 20 = 268435456.
  if (errno == ERANGE || v > (~0ull >> shift)) return refuse("it does not fit in 64 bits");
  return Parsed<std::uint64_t>{static_cast<std::uint64_t>(v) << shift};
}

}  // namespace s3c2440
