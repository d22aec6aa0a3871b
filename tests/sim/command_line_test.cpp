// The command line's value parsers: what each accepts, exactly, and the
// message for what it refuses.
#include "io/command_line.h"

#include <gtest/gtest.h>

namespace s3c2440 {
namespace {

// Board time counts picoseconds, so 1e-12 is its smallest step and becomes 1. The comparison has
// no tolerance: fractions and exponents must convert without any rounding error.
TEST(CommandLineValues, SecondsBecomeExactBoardTime) {
  const struct {
    const char* text;
    Time time;
  } cases[] = {
      {"20", 20 * kSecond},
      {"1.5", 1500 * kMillisecond},
      {"2.5e-1", 250 * kMillisecond},
      {"1e-12", 1},
      {".5", 500 * kMillisecond},
      {"86400", 86400 * kSecond},
      {"18443144", 18443144 * kSecond},  // the last whole second board time reaches (kEndOfTime)
  };
  for (const auto& c : cases) {
    const auto p = parseSeconds(c.text);
    // ASSERT leaves the test at the first text refused, so value() is not read from a failed
    // result; the error text is only read when the assertion fails.
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
    EXPECT_EQ(p.value(), c.time) << c.text;
  }
}

// Each refusal has its own reason. A number too large even for a double, like 1e400, is reported
// as out of range, not as malformed; 1e-13 is a tenth of a step and is refused rather than rounded
// to zero. Leading spaces and trailing characters are not skipped.
TEST(CommandLineValues, SecondsBoardTimeCannotRunAreRefused) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"1.9e7", "board time holds at most 18443144 s (about 213.5 days)"},
      {"18443144.1", "board time holds at most"},
      {"1e400", "board time holds at most"},
      {"inf", "board time holds at most"},
      {"nan", "it is not a number"},
      {"-1", "it must be positive"},
      {"-inf", "it must be positive"},
      {"0", "it must be positive"},
      {"1e-13", "shorter than board time's step of 1 ps"},
      {"", "expected a positive number"},
      {" 5", "expected a positive number"},
      {"5s", "expected a positive number"},
      {"1,5", "expected a positive number"},
  };
  for (const auto& c : cases) {
    const auto p = parseSeconds(c.text);
    ASSERT_FALSE(p.ok()) << "'" << c.text << "' was taken as " << p.value();
    // A position of 0 means that the message begins with this text, which quotes the input as
    // given; the reason may follow anywhere after it.
    EXPECT_EQ(p.error().find(std::string("'") + c.text + "' is not a number of seconds board time can run: "), 0u)
        << p.error();
    EXPECT_NE(p.error().find(c.why), std::string::npos) << p.error();
  }
}

// A leading zero does not mean octal: 016 is 16, not 14. 0xFFFFFFFC is the last aligned word of
// the address space. A number too long even for 64 bits still gets the range message, and a sign
// is refused after the 0x prefix as well as before a number.
TEST(CommandLineValues, AddressesAreWordAlignedAndFitThirtyTwoBits) {
  const struct {
    const char* text;
    std::uint32_t address;
  } good[] = {{"0", 0}, {"0x30000000", 0x30000000}, {"0X4000", 0x4000}, {"016", 16}, {"0xFFFFFFFC", 0xFFFFFFFC}};
  for (const auto& c : good) {
    const auto p = parseAddress(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
    EXPECT_EQ(p.value(), c.address) << c.text;
  }
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"0x30000002", "a multiple of 4"},          {"0x100000000", "beyond the 32-bit address space"},
      {"99999999999999999999999", "beyond"},      {"-4", "expected a number"},
      {"0x", "expected a number"},                {"0x-4", "expected hexadecimal digits"},
      {"", "expected a number"},                  {"12k", "expected a number"},
      {" 4", "expected a number"},
  };
  for (const auto& c : bad) {
    const auto p = parseAddress(c.text);
    ASSERT_FALSE(p.ok()) << "'" << c.text << "' was taken as " << p.value();
    EXPECT_EQ(p.error().find(std::string("'") + c.text + "' is not a load address: "), 0u) << p.error();
    EXPECT_NE(p.error().find(c.why), std::string::npos) << p.error();
  }
}

// The all-ones 64-bit value is kept as the mark for no limit, so the largest count accepted is one
// below it, 18446744073709551614.
TEST(CommandLineValues, InstructionCountsAreWholeNumbersBelowTheNoLimitMark) {
  for (const auto& [text, count] : {std::pair{"0", 0ull}, {"007", 7ull}, {"18446744073709551614", ~0ull - 1}}) {
    const auto p = parseInstructions(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error();
    EXPECT_EQ(p.value(), count) << text;
  }
  // Covers the mark itself, the first value past 64 bits, and forms that are not plain decimal
  // digits.
  for (const char* text : {"-1", "18446744073709551615", "18446744073709551616", "1e3", "0x10", "", " 1", "12k"}) {
    const auto p = parseInstructions(text);
    ASSERT_FALSE(p.ok()) << "'" << text << "' was taken as " << p.value();
    EXPECT_EQ(p.error().find(std::string("'") + text + "' is not a number of instructions: "), 0u) << p.error();
  }
}

TEST(CommandLineValues, MemorySizesInBytesOrKMG) {
  // The units are binary: 64k is 64 * 1024 = 65536. The largest G value is 2^34 - 1, because (2^34
  // - 1) * 2^30 still fits 64 bits.
  for (const auto& [text, bytes] : {std::pair{"0", 0ull}, {"4096", 4096ull}, {"64k", 65536ull}, {"256M", 256ull << 20},
                                    {"2G", 2ull << 30}, {"17179869183G", 17179869183ull << 30}}) {
    const auto p = parseMemorySize(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error();
    EXPECT_EQ(p.value(), bytes) << text;
  }
  // 17179869184G is exactly 2^64 bytes, so the number fits but its product with the unit does not.
  // The unit is a single letter and needs a whole number before it, which rules out 256MB, M and
  // 1.5G.
  for (const char* text : {"", "M", "-1", "1.5G", "256MB", " 1M", "0x10", "17179869184G", "99999999999999999999"}) {
    const auto p = parseMemorySize(text);
    ASSERT_FALSE(p.ok()) << "'" << text << "' was taken as " << p.value();
    EXPECT_EQ(p.error().find(std::string("'") + text + "' is not an amount of memory: "), 0u) << p.error();
  }
}

}  // namespace
}  // namespace s3c2440
