// Formats and arguments for Uart_Printf, and what the console must show for
// them, computed with the host's C library.
//
// A case is a sequence of pieces: literal text and conversions
// with their arguments. The firmware gets the whole format and the arguments
// in ARM types; the reference formats each conversion on its own with the
// host's snprintf and the host type of the same width and signedness (long,
// size_t and ptrdiff_t are 32 bits on ARM, long double is a double), adds the
// literal text, keeps the first 255 characters as Uart_Printf's buffer does,
// stops at a zero byte as Uart_SendString does, and sends each line feed as
// CR LF. %n is not among them: the library leaves it out (see printf_test).
//
// Shared by the tests and the benchmark; needs nothing but the C++ library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "call_args.h"

namespace s3c2440::printf_cases {

enum class Arg { None, Int, Int64, Double, String, Pointer };

struct Piece {
  std::string arm;         // literal text, or the conversion as the firmware's format has it
  std::string host;        // the conversion for the host; empty for literal text
  Arg arg = Arg::None;
  std::vector<int> stars;  // the values of '*' width and precision, in order
  std::int64_t integer = 0;  // Int (its low 32 bits), Int64
  double real = 0;
  std::string text;          // String
  std::uint32_t pointer = 0;  // Pointer
};

struct Case {
  std::vector<Piece> pieces;

  std::string format() const {
    std::string f;
    for (const Piece& p : pieces) f += p.arm;
    return f;
  }
};

// The format and its arguments, for a failure message.
inline std::string describe(const Case& c) {
  std::string out = "format \"";
  for (const char ch : c.format()) {
    if (ch == '\n') out += "\\n";
    else if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(ch));
      out += hex;
    } else out += ch;
  }
  out += "\"";
  for (const Piece& p : c.pieces) {
    char buf[64] = "";
    for (const int star : p.stars) out += ", " + std::to_string(star);
    switch (p.arg) {
      case Arg::None: continue;
      case Arg::Int: case Arg::Int64: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(p.integer)); break;
      case Arg::Double: std::snprintf(buf, sizeof buf, "%.17g (%a)", p.real, p.real); break;
      case Arg::String: out += ", \"" + p.text + "\""; continue;
      case Arg::Pointer: std::snprintf(buf, sizeof buf, "%#x", p.pointer); break;
    }
    out += ", ";
    out += buf;
  }
  return out;
}


constexpr std::size_t kPrintfBound = 255;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... A>
std::string hostFormat(const std::string& conversion, A... args) {
  const int n = std::snprintf(nullptr, 0, conversion.c_str(), args...);
  if (n < 0) return "<host snprintf failed for " + conversion + ">";
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), conversion.c_str(), args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}
#pragma GCC diagnostic pop

template <typename T>
std::string hostFormatWithStars(const Piece& p, T value) {
  switch (p.stars.size()) {
    case 0: return hostFormat(p.host, value);
    case 1: return hostFormat(p.host, p.stars[0], value);
    default: return hostFormat(p.host, p.stars[0], p.stars[1], value);
  }
}

// The precision a floating-point conversion asks for, -1 for none.
inline int precisionOf(const Piece& p) {
  const std::size_t dot = p.arm.find('.');
  if (dot == std::string::npos) return -1;
  if (p.arm[dot + 1] == '*') return p.stars.back() < 0 ? -1 : p.stars.back();
  return std::atoi(p.arm.c_str() + dot + 1);
}

// glibc drops a zero from %#g when rounding moves the exponent up (%#.2g of
// 99.5 gives 1.e+02, not 1.0e+02), so the reference builds %#g and %#G from
// %e and %f as the C standard defines it: with P significant digits (6 when
// none are given, 1 for 0) and X the exponent %e gives with P - 1 digits
// after the point, %f with P - 1 - X digits if P > X >= -4, else %e with P - 1.
inline std::string hostAlternateG(const Piece& p) {
  int digits = precisionOf(p);
  if (digits < 0) digits = 6;
  if (digits == 0) digits = 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, p.real);
  const int x = std::atoi(std::strchr(buf, 'e') + 1);
  const bool fixed = digits > x && x >= -4;
  Piece q = p;
  std::size_t end = q.host.find('.');
  if (end == std::string::npos) end = q.host.find_last_not_of("lgG") + 1;
  else if (q.host[end + 1] == '*') q.stars.pop_back();
  const bool upper = p.host.back() == 'G';
  q.host = q.host.substr(0, end) + "." + std::to_string(fixed ? digits - 1 - x : digits - 1) +
           (fixed ? (upper ? 'F' : 'f') : (upper ? 'E' : 'e'));
  return hostFormatWithStars(q, q.real);
}

inline std::string hostPiece(const Piece& p) {
  switch (p.arg) {
    case Arg::None: return p.host.empty() ? p.arm : hostFormat(p.host);
    case Arg::Int: return hostFormatWithStars(p, static_cast<std::int32_t>(p.integer));
    case Arg::Int64: return hostFormatWithStars(p, static_cast<long long>(p.integer));
    case Arg::Double: {
      const bool alternateG = (p.host.back() | 0x20) == 'g' && p.host.find('#') != std::string::npos;
      return alternateG && p.real - p.real == 0 ? hostAlternateG(p) : hostFormatWithStars(p, p.real);
    }
    case Arg::String: return hostFormatWithStars(p, p.text.c_str());
    case Arg::Pointer:
      return hostFormatWithStars(p, reinterpret_cast<void*>(static_cast<std::uintptr_t>(p.pointer)));
  }
  return {};
}

// The length modifier of a conversion ("" when it has none).
inline std::string_view lengthOf(std::string_view conversion) {
  std::size_t end = conversion.size() - 1, start = end;
  while (start > 0 && std::string_view("hljztL").find(conversion[start - 1]) != std::string_view::npos) --start;
  return conversion.substr(start, end - start);
}

// The host's modifier for the type of the same width: long, size_t and
// ptrdiff_t are 32 bits on ARM, intmax_t is long long on both, and long
// double is a double on ARM.
inline std::string hostConversion(std::string_view arm) {
  const std::string_view length = lengthOf(arm);
  const std::string_view head = arm.substr(0, arm.size() - 1 - length.size());
  std::string host(head);
  if (length == "hh" || length == "h" || length == "ll") host += length;
  else if (length == "j") host += "ll";
  else if (length == "l" && std::string_view("fFeEgGaA").find(arm.back()) != std::string_view::npos) host += "l";
  return host + arm.back();
}

// Bytes of the integer an integer conversion takes.
inline int integerBytes(std::string_view conversion) {
  const std::string_view length = lengthOf(conversion);
  if (length == "hh") return 1;
  if (length == "h") return 2;
  if (length == "ll" || length == "j") return 8;
  return 4;
}

// Pieces by hand, for tables.
inline Piece literal(std::string text) {
  Piece p;
  p.arm = std::move(text);
  return p;
}
inline Piece plain(std::string arm, std::vector<int> stars = {}) {
  if (arm.size() < 2 || arm[0] != '%' || std::string_view("diouxXcspfFeEgGaA%").find(arm.back()) == std::string_view::npos)
    throw std::invalid_argument("not one conversion: " + arm);
  Piece p;
  p.host = hostConversion(arm);
  p.arm = std::move(arm);
  p.stars = std::move(stars);
  return p;
}
// An integer conversion (d i o u x X c): a 64-bit argument for ll and j, else a 32-bit one.
inline Piece integer(std::string arm, std::int64_t value, std::vector<int> stars = {}) {
  Piece p = plain(std::move(arm), std::move(stars));
  p.arg = integerBytes(p.arm) == 8 ? Arg::Int64 : Arg::Int;
  p.integer = value;
  return p;
}
inline Piece real(std::string arm, double value, std::vector<int> stars = {}) {
  Piece p = plain(std::move(arm), std::move(stars));
  p.arg = Arg::Double;
  p.real = value;
  return p;
}
inline Piece string(std::string arm, std::string value, std::vector<int> stars = {}) {
  Piece p = plain(std::move(arm), std::move(stars));
  p.arg = Arg::String;
  p.text = std::move(value);
  return p;
}
inline Piece pointer(std::string arm, std::uint32_t value, std::vector<int> stars = {}) {
  Piece p = plain(std::move(arm), std::move(stars));
  p.arg = Arg::Pointer;
  p.pointer = value;
  return p;
}

// --- where the firmware's C library is exact ------------------------------------
//
// picolibc 1.8's floating-point output differs from the exact, correctly
// rounded conversion (what glibc prints) in these ways, all measured on the
// image:
//  - decimal digits are those of the shortest string that reads back as the
//    same double, rounded or padded with zeros to the digits asked for: %.17g
//    of 0.1 is 0.1, %.20f of 0.1 is 0.10000000000000000000, %e of the
//    smallest denormal 5.000000e-324;
//  - %f and %F round twice when the first digit dropped is the first
//    significant one: %.0f of 0.457 is 1, %.3f of 0.0004999 is 0.001;
//  - %a and %A with precision 0 round a tie down (%.0a of 1.5 is 0x1p+0) and
//    print a NaN as inf; a precision above 13 adds no zeros.
// and in one integer case: %#.0o of 0 prints nothing, not "0".
// A conversion and argument for which one of these changes the text is
// outside the domain the comparison with the host covers.

// The significant digits of |x| rounded to `digits` (1 or more), as the host
// prints them exactly; the decimal exponent of the first in `exponent`.
inline std::string exactDigits(double x, int digits, int* exponent = nullptr) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, x < 0 ? -x : x);
  std::string out;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') out += *p;
  if (exponent) *exponent = std::atoi(p + 1);
  return out;
}

// The digits of the shortest string that reads back as x.
inline std::string shortestDigits(double x) {
  for (int n = 1; n < 17; ++n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, x);
    if (std::strtod(buf, nullptr) == x) return exactDigits(x, n);
  }
  return exactDigits(x, 17);
}

// `digits` rounded to `n` digits (n >= 1), half up; false when the digit
// string has a tie there, where rounding half up and half to even part.
inline bool roundDigits(const std::string& digits, std::size_t n, std::string* out) {
  if (digits.size() <= n) {
    *out = digits + std::string(n - digits.size(), '0');
    return true;
  }
  if (digits[n] == '5' && digits.find_first_not_of('0', n + 1) == std::string::npos) return false;
  std::string kept = digits.substr(0, n);
  if (digits[n] >= '5') {
    std::size_t i = n;
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) kept = "1" + kept.substr(0, n - 1);
    else ++kept[i - 1];
  }
  *out = kept;
  return true;
}

inline bool libraryExact(const Piece& p) {
  if (p.arg == Arg::Int || p.arg == Arg::Int64) {
    const int bytes = integerBytes(p.arm);
    const std::uint64_t value = bytes == 8 ? static_cast<std::uint64_t>(p.integer)
                                           : static_cast<std::uint64_t>(p.integer) & ((1ull << (8 * bytes)) - 1);
    const std::string_view flagsAndWidth(p.arm.data(), p.arm.find_first_of(".123456789*hljztLdiouxXc"));
    return !(p.arm.back() == 'o' && value == 0 && precisionOf(p) == 0 &&
             flagsAndWidth.find('#') != std::string_view::npos);
  }
  if (p.arg != Arg::Double) return true;
  const double x = p.real;
  const char conv = static_cast<char>(p.arm.back() | 0x20);  // lower case
  const int precision = precisionOf(p);
  if (conv == 'a') {
    if (precision > 13) return false;
    if (precision != 0) return true;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint64_t mantissa = bits & 0x000FFFFFFFFFFFFFull;
    return x == x && mantissa != (1ull << 51);
  }
  if (x != x || x == 0 || x - x != 0) return true;  // NaN, zero, infinity
  const int prec = precision < 0 ? 6 : precision;
  int exponent;
  exactDigits(x, 1, &exponent);  // the exponent of the unrounded value
  int digits;
  if (conv == 'e') digits = prec + 1;
  else if (conv == 'g') digits = prec == 0 ? 1 : prec;
  else digits = prec + exponent + 1;
  const std::string shortest = shortestDigits(x);
  if (digits <= 0) {
    if (digits < 0) return true;
    // Only the first significant digit decides, rounded once from the value.
    std::string once;
    char buf[2048];
    std::snprintf(buf, sizeof buf, "%.*f", prec, x < 0 ? -x : x);
    const bool roundsUp = buf[std::strlen(buf) - 1] == '1';
    return roundDigits(shortest, 1, &once) && (once[0] >= '5') == roundsUp;
  }
  // Where the shortest string is the exact value, rounding either is the same.
  std::string exact = exactDigits(x, 800);
  exact.erase(exact.find_last_not_of('0') + 1);
  if (exact == shortest.substr(0, shortest.find_last_not_of('0') + 1)) return true;
  std::string fromShortest;
  if (!roundDigits(shortest, static_cast<std::size_t>(digits), &fromShortest)) return false;
  return fromShortest == exactDigits(x, digits);
}

inline bool libraryExact(const Case& c) {
  for (const Piece& p : c.pieces)
    if (!libraryExact(p)) return false;
  return true;
}

// What the console shows for the case.
inline std::string reference(const Case& c) {
  std::string full;
  for (const Piece& p : c.pieces) full += hostPiece(p);
  std::string kept = full.substr(0, kPrintfBound);
  kept.resize(std::strlen(kept.c_str()));
  std::string wire;
  for (const char ch : kept) wire += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return wire;
}

// --- the generator ---------------------------------------------------------------

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Case next() {
    Case c;
    const int pieces = uniform(1, 6);
    for (int i = 0; i < pieces; ++i) c.pieces.push_back(chance(35) ? literalText() : conversion());
    return c;
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(0, 99) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[static_cast<std::size_t>(uniform(0, static_cast<int>(N) - 1))];
  }

  // Printable characters, line feeds and bytes above 127; never '%' or a zero.
  Piece literalText() {
    Piece p;
    const int n = uniform(0, 12);
    for (int i = 0; i < n; ++i) {
      if (chance(8)) p.arm += '\n';
      else if (chance(5)) p.arm += static_cast<char>(uniform(0x80, 0xFF));
      else {
        char ch;
        do ch = static_cast<char>(uniform(0x20, 0x7E));
        while (ch == '%');
        p.arm += ch;
      }
    }
    return p;
  }

  // Flags in any order, each at most once, from `allowed`.
  std::string flags(std::string_view allowed) {
    std::string out;
    for (const char f : allowed)
      if (chance(30)) out += f;
    for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[static_cast<std::size_t>(uniform(0, static_cast<int>(i) - 1))]);
    return out;
  }

  // Width: none, a number, or '*' with a value of either sign.
  std::string width(std::vector<int>& stars) {
    const int kind = uniform(0, 9);
    if (kind < 3) return "";
    if (kind < 8) return std::to_string(uniform(1, 30));
    stars.push_back(uniform(-30, 30));
    return "*";
  }

  // Precision: none, '.', '.N' up to `most`, or '.*' (a negative value counts as none).
  std::string precision(std::vector<int>& stars, int most) {
    const int kind = uniform(0, 9);
    if (kind < 3) return "";
    if (kind < 4) return ".";
    if (kind < 8) return "." + std::to_string(uniform(0, most));
    stars.push_back(uniform(-5, most));
    return ".*";
  }

  Piece conversion() {
    static constexpr std::string_view kConversions = "diouxXcspfFeEgGaA%";
    const char conv = kConversions[static_cast<std::size_t>(uniform(0, static_cast<int>(kConversions.size()) - 1))];
    const auto among = [conv](std::string_view set) { return set.find(conv) != std::string_view::npos; };
    std::vector<int> stars;
    std::string head = "%";
    if (among("di")) head += flags("-+ 0");
    else if (among("ouxX")) head += flags("-#0");
    else if (among("fFeEgGaA")) head += flags("-+ #0");
    else if (among("csp")) head += flags("-");
    if (!among("%")) head += width(stars);
    if (among("diouxX")) head += precision(stars, 20);
    else if (among("fFeEgG")) head += precision(stars, 12);
    else if (among("aA")) head += precision(stars, 14);
    else if (among("s")) head += precision(stars, 25);

    static constexpr const char* kIntegerLengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t"};
    static constexpr const char* kRealLengths[] = {"", "l", "L"};
    if (among("diouxX")) {
      std::string arm = head + pick(kIntegerLengths) + conv;
      return integer(arm, integerBytes(arm) == 8 ? integer64() : integer32(), stars);
    }
    if (among("fFeEgGaA")) return real(head + pick(kRealLengths) + conv, realValue(), stars);
    if (among("c")) return integer(head + conv, chance(3) ? 0 : uniform(1, 255), stars);
    if (among("s")) return string(head + conv, text(), stars);
    if (among("p")) return pointer(head + conv, static_cast<std::uint32_t>(rng_()) | 1u, stars);
    return plain("%%");
  }

  std::int64_t integer32() {
    static constexpr std::int64_t kEdges[] = {0,     1,     -1,     INT32_MIN, INT32_MAX, 127,   128,  255, 256,
                                              -128,  -129,  32767,  32768,     -32768,    65535, 65536, 7,   8,
                                              0x7F7F, -4096, 1000000};
    if (chance(40)) return pick(kEdges);
    const int bits = uniform(1, 32);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng_() >> (64 - bits)));
  }

  std::int64_t integer64() {
    static constexpr std::int64_t kEdges[] = {0, 1, -1, INT64_MIN, INT64_MAX, INT32_MIN, INT32_MAX, 0x100000000,
                                              -0x100000000, 0xFFFFFFFF, 1000000000000};
    if (chance(40)) return pick(kEdges);
    const int bits = uniform(1, 64);
    return static_cast<std::int64_t>(rng_() >> (64 - bits));
  }

  double realValue() {
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::min(),
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::max(),
                                        std::numeric_limits<double>::epsilon(),
                                        0.5, 1.5, 2.5, -2.5, 0.125, 0.1, 0.3, 1.0 / 3.0, 9.5, 99.5, 0.05, 0.15,
                                        1e-5, 1e-4, 123456.0, 1e15, 1e16, 1e17, 1e21, 9.999999999999999e22,
                                        4.35, 2.675, 1.005, 0.0000001, 3.14159265358979};
    if (chance(30)) return pick(kEdges);
    if (chance(30)) {  // a short decimal: rounding of the last digit kept matters
      const double num = static_cast<double>(uniform(-999999, 999999));
      double den = 1;
      for (int i = uniform(0, 7); i > 0; --i) den *= 10;
      return num / den;
    }
    // Any finite double with an exponent that keeps most %f output short.
    const std::uint64_t mantissa = rng_() & 0x000FFFFFFFFFFFFFull;
    const int exponent = chance(80) ? uniform(-40, 60) : uniform(-1074, 1023);
    const std::uint64_t biased = static_cast<std::uint64_t>(std::max(0, exponent + 1023)) & 0x7FF;
    std::uint64_t bits = mantissa | (biased << 52) | (chance(50) ? 1ull << 63 : 0);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  std::string text() {
    std::string s;
    const int n = uniform(0, 20);
    for (int i = 0; i < n; ++i) s += chance(5) ? '\n' : static_cast<char>(uniform(0x21, 0x7E));
    return s;
  }

  std::mt19937_64 rng_;
};

// The arguments of a case as the firmware's Uart_Printf receives them;
// `place` puts a string into the board's memory and gives its address.
template <class Place>
testing::CallArgs argumentsOf(const Case& c, Place place) {
  testing::CallArgs args;
  args.word(place(c.format()));
  for (const Piece& p : c.pieces) {
    for (const int star : p.stars) args.word(static_cast<std::uint32_t>(star));
    switch (p.arg) {
      case Arg::None: break;
      case Arg::Int: args.word(static_cast<std::uint32_t>(p.integer)); break;
      case Arg::Int64: args.dword(static_cast<std::uint64_t>(p.integer)); break;
      case Arg::Double: args.real(p.real); break;
      case Arg::String: args.word(place(p.text)); break;
      case Arg::Pointer: args.word(p.pointer); break;
    }
  }
  return args;
}

}  // namespace s3c2440::printf_cases
