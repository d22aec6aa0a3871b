// Uart_Printf of the real image against the host's C library: a table of
// every conversion, flag, width, precision and length modifier, then seeded
// random formats and arguments; outputs past the 255-character bound; and a
// formatting interrupted by the tick handler's own.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "printf_cases.h"

namespace s3c2440::testing {
namespace {

using namespace printf_cases;

constexpr std::uint32_t kStackFloor = 0x33FF4800;  // bottom of the SVC stack, the lowest
constexpr std::uint32_t kRamTop = 0x34000000;      // end of SDRAM: stacks, then IsrTable

class Printf : public FirmwareTest {
 protected:
  void SetUp() override { bootWithConsole(); }

  CallArgs arguments(const Case& c) {
    return argumentsOf(c, [this](std::string_view text) { return placeString(text); });
  }

  std::string wireSince(std::size_t from) {
    std::string out;
    const auto& wire = uartWire(0);
    for (std::size_t i = from; i < wire.size(); ++i) out += static_cast<char>(wire[i].value);
    return out;
  }

  // Calls Uart_Printf with the case's format and arguments; returns what
  // UART0 sends, waiting until it has sent everything.
  std::string print(const Case& c) {
    const CallArgs args = arguments(c);
    const std::size_t before = uartWire(0).size();
    call("Uart_Printf", args);
    call("Uart_TxEmpty", {0});
    return wireSince(before);
  }

  // The firmware's output against the reference; true when they agree.
  bool agrees(const Case& c) {
    const std::string expected = reference(c);
    const std::string printed = print(c);
    EXPECT_EQ(printed, expected) << describe(c);
    return printed == expected;
  }

  std::vector<std::uint8_t> snapshot(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint8_t> bytes(to - from);
    board().readMemory(from, bytes.data(), bytes.size());
    return bytes;
  }
};

// Every conversion but %n (below) with each of its flags, field widths and precisions given
// in the format and through '*' (a negative width means '-', a negative
// precision none), and every length modifier; 64-bit arguments after an odd
// number of words, so they skip a register or a stack word.
TEST_F(Printf, EveryConversionFlagWidthPrecisionAndLengthMatchesTheHostLibrary) {
  const double pi = 3.14159265358979;
  const std::vector<Case> table = {
      // signed decimal
      {{integer("%d", 42)}}, {{integer("%i", -42)}}, {{integer("%+d", 42)}}, {{integer("% d", 42)}},
      {{integer("%-6d", 42), literal("|")}}, {{integer("%06d", -42)}}, {{integer("%+06i", 42)}},
      {{integer("%.3d", 7)}}, {{integer("%8.3d", -7)}}, {{integer("%08.3d", 7)}}, {{integer("%.0d", 0)}},
      {{integer("%*d", 42, {6})}}, {{integer("%*d", 42, {-6}), literal("|")}}, {{integer("%.*d", 42, {5})}},
      {{integer("%.*d", 42, {-1})}}, {{integer("%*.*d", 42, {-8, 4}), literal("|")}},
      {{integer("%d", INT32_MIN)}}, {{integer("%d", INT32_MAX)}},
      // length modifiers on signed and unsigned conversions
      {{integer("%hhd", 300)}}, {{integer("%hhi", -129)}}, {{integer("%hhu", -1)}}, {{integer("%hhx", 0x1FF)}},
      {{integer("%hd", 70000)}}, {{integer("%hi", -32769)}}, {{integer("%hu", -1)}}, {{integer("%ho", 0x18000)}},
      {{integer("%ld", INT32_MIN)}}, {{integer("%lu", 0xFFFFFFFF)}}, {{integer("%lx", 0xDEADBEEF)}},
      {{integer("%lld", INT64_MIN)}}, {{integer("%lli", INT64_MAX)}}, {{integer("%llu", -1)}},
      {{integer("%llo", 01234567012345670123LL)}}, {{integer("%llX", 0x0123456789ABCDEFLL)}},
      {{integer("%jd", -1234567890123LL)}}, {{integer("%ju", -1)}}, {{integer("%jx", 0x100000000LL)}},
      {{integer("%zd", -5)}}, {{integer("%zu", 0xFFFFFFFF)}}, {{integer("%zx", 0xABC)}},
      {{integer("%td", -5)}}, {{integer("%tu", 0x80000000)}}, {{integer("%to", 8)}},
      // unsigned conversions and their flags
      {{integer("%u", -1)}}, {{integer("%o", 8)}}, {{integer("%#o", 8)}}, {{integer("%#o", 0)}},
      {{integer("%#.0o", 8)}}, {{integer("%x", 255)}}, {{integer("%X", 255)}}, {{integer("%#x", 255)}},
      {{integer("%#X", 255)}}, {{integer("%#x", 0)}}, {{integer("%#010x", 255)}}, {{integer("%-#10X", 255), literal("|")}},
      {{integer("%08.4x", 255)}}, {{integer("%.0x", 0)}}, {{integer("%*x", 0xBEEF, {-7}), literal("|")}},
      // characters and strings
      {{integer("%c", 'A')}}, {{integer("%5c", 'B')}}, {{integer("%-5c", 'C'), literal("|")}},
      {{integer("%*c", 'D', {-3}), literal("|")}}, {{integer("%c", 0xE9)}}, {{literal("ab"), integer("%c", 0), literal("cd")}},
      {{string("%s", "text")}}, {{string("%8s", "text")}}, {{string("%-8s", "text"), literal("|")}},
      {{string("%.2s", "text")}}, {{string("%.0s", "text")}}, {{string("%.*s", "text", {3})}},
      {{string("%.*s", "text", {-1})}}, {{string("%*.*s", "text", {-6, 2}), literal("|")}},
      {{string("%s", "")}}, {{string("%s", "two\nlines\n")}},
      // pointers
      {{pointer("%p", 0x33FF5800)}}, {{pointer("%12p", 0x1234)}}, {{pointer("%-12p", 0xABCDEF01), literal("|")}},
      // decimal floating point
      {{real("%f", pi)}}, {{real("%F", pi)}}, {{real("%.0f", 2.5)}}, {{real("%.0f", 3.5)}}, {{real("%#.0f", 2.0)}},
      {{real("%.10f", 0.1)}}, {{real("%+f", 1.0)}}, {{real("% f", 1.0)}}, {{real("%010.3f", -pi)}},
      {{real("%-10.3f", pi), literal("|")}}, {{real("%*.*f", pi, {12, 4})}}, {{real("%.*f", pi, {-1})}},
      {{real("%f", 1e22)}}, {{real("%f", 9007199254740992.0)}}, {{real("%f", -0.0)}}, {{real("%f", 5e-324)}}, {{real("%lf", 123.456)}},
      {{real("%Lf", 123.456)}}, {{real("%f", 1.0 / 0.0)}}, {{real("%F", -1.0 / 0.0)}}, {{real("%f", 0.0 / 0.0)}},
      {{real("%F", __builtin_nan(""))}}, {{real("%08f", 1.0 / 0.0)}},
      // exponent form
      {{real("%e", pi)}}, {{real("%E", pi)}}, {{real("%.0e", 15.0)}}, {{real("%#.0e", 1.0)}},
      {{real("%+.3e", 1e-300)}}, {{real("%e", 0.0)}}, {{real("%e", 1.7976931348623157e308)}},
      {{real("%e", 2.2250738585072014e-308)}}, {{real("%.12E", 1.0 / 3.0)}}, {{real("%015.4e", -6.02e23)}},
      {{real("%Le", 9.5)}}, {{real("%le", 9.5)}}, {{real("%E", -1.0 / 0.0)}},
      // shortest form
      {{real("%g", pi)}}, {{real("%G", 1e-10)}}, {{real("%g", 100000.0)}}, {{real("%g", 1000000.0)}},
      {{real("%g", 0.0001)}}, {{real("%g", 0.00001)}}, {{real("%#g", 1.0)}}, {{real("%.0g", 15.0)}},
      {{real("%.3g", 1234.5)}}, {{real("%#.3g", 1.0)}},
      {{real("%#.2g", 99.5)}}, {{real("%#.3G", 999.9)}}, {{real("%#g", 0.0)}}, {{real("%+10.4G", 6.02e23)}}, {{real("%-10g", 0.5), literal("|")}},
      {{real("%Lg", 1e17)}}, {{real("%lg", 2.5e-5)}}, {{real("%G", 0.0 / 0.0)}},
      // hexadecimal floating point
      {{real("%a", 1.0)}}, {{real("%A", 1.0)}}, {{real("%a", pi)}}, {{real("%.3a", pi)}}, {{real("%.0a", 1.75)}}, {{real("%.1a", 1.09375)}},
      {{real("%#.0a", 1.0)}}, {{real("%a", 0.0)}}, {{real("%a", -0.0)}}, {{real("%a", 5e-324)}},
      {{real("%a", 1.7976931348623157e308)}}, {{real("%+020.4A", -pi)}}, {{real("%-16a", 0.5), literal("|")}},
      {{real("%La", 0.1)}}, {{real("%la", 0.1)}}, {{real("%a", 1.0 / 0.0)}}, {{real("%A", 0.0 / 0.0)}},
      // the percent sign
      {{literal("100"), plain("%%")}}, {{plain("%%"), plain("%%")}},
      // 64-bit arguments after an odd number of words: a register or a stack word is skipped
      {{integer("%d", 1), real("%f", 2.5)}}, {{integer("%d", 1), integer("%d", 2), real("%f", 2.5)}},
      {{integer("%d", 1), integer("%d", 2), integer("%d", 3), real("%f", 2.5), integer("%d", 4)}},
      {{real("%g", 1.5), integer("%d", 7), real("%g", -2.5), integer("%d", 8), real("%g", 3.25)}},
      {{integer("%d", 1), integer("%lld", -2), integer("%d", 3), integer("%jd", 4)}},
      {{integer("%*d", 5, {3}), real("%*.*e", 6.5, {-12, 2}), literal("|")}},
      {{string("%s", "s"), integer("%c", 'c'), integer("%hhd", -3), integer("%lld", 1LL << 40), pointer("%p", 0x4000),
        real("%La", 2.0), integer("%zu", 9), integer("%td", -9), integer("%ju", 10)}},
  };
  int differences = 0;
  for (const Case& c : table) {
    EXPECT_TRUE(libraryExact(c)) << describe(c) << ": the library is known not to be exact here";
    differences += agrees(c) ? 0 : 1;
  }
  EXPECT_EQ(differences, 0) << "of " << table.size() << " formats";
}

// Seeded random formats and arguments, five thousand of them where the
// library is exact (printf_cases.h lists where it is not).
TEST_F(Printf, RandomFormatsMatchTheHostLibrary) {
  Generator generator(20261222);
  constexpr int kCases = 5000;
  int compared = 0, differences = 0;
  while (compared < kCases && differences < 10) {
    const Case c = generator.next();
    if (!libraryExact(c)) continue;
    ++compared;
    differences += agrees(c) ? 0 : 1;
  }
  EXPECT_EQ(differences, 0) << "of " << compared << " random formats (stops after 10)";
}

// The library leaves %n out: it is printed as "%n", whatever its length
// modifier, takes no argument (the one meant for it goes to the next
// conversion) and stores nothing, so a format can never write through an
// argument.
TEST_F(Printf, PercentNStoresNothing) {
  for (const char* format : {"ab%n|%d", "ab%hhn|%d", "ab%lln|%d", "ab%jn|%d"}) {
    SCOPED_TRACE(format);
    const std::uint32_t object = placeString(std::string(15, '\xA5'));
    const std::size_t before = uartWire(0).size();
    call("Uart_Printf", {placeString(format), object + 4, 7});
    call("Uart_TxEmpty", {0});
    EXPECT_EQ(wireSince(before), fmt::format("ab%n|{}", object + 4));
    for (std::uint32_t a = object; a < object + 15; ++a) EXPECT_EQ(read8(a), 0xA5) << "stored at +" << a - object;
  }
}

// Text of 255, 256 and about 10,000 characters, integer, string and
// floating point: the first 255 go out, the buffer holds them and its
// terminating zero, and nothing outside the SVC stack below the caller's
// stack pointer changes: not the caller's frame, not the other stacks or
// IsrTable, not the guard words under the stacks, not the image's data.
TEST_F(Printf, LongOutputIsCutAt255WithinTheStack) {
  const std::vector<Case> cases = {
      {{integer("%255d", 1)}},
      {{integer("%256d", 1)}},
      {{literal(std::string(250, 'a')), real("%.3f", 3.25)}},
      {{string("%10000s", "x")}},
      {{real("%.10000f", 1.0)}},
      {{real("%-10000e", -2.5), literal("never seen")}},
  };
  const std::uint32_t dataBase = symbol("Image$$RW$$Base"), dataEnd = symbol("Image$$RW$$Limit");
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    const std::string expected = reference(c);
    ASSERT_EQ(expected.size(), 255u);
    const CallArgs args = arguments(c);
    const std::uint32_t sp = cpu().sp();
    constexpr std::uint32_t kGuard = 64;  // bytes under the lowest stack
    const std::vector<std::uint8_t> ramBefore = snapshot(kStackFloor - kGuard, kRamTop);
    const std::vector<std::uint8_t> dataBefore = snapshot(dataBase, dataEnd);
    const std::size_t wireBefore = uartWire(0).size();

    call("Uart_Printf", args);

    const std::vector<std::uint8_t> ramAfter = snapshot(kStackFloor - kGuard, kRamTop);
    std::uint32_t lowest = sp;
    for (std::size_t i = 0; i < ramAfter.size(); ++i) {
      if (ramAfter[i] == ramBefore[i]) continue;
      const std::uint32_t at = kStackFloor - kGuard + static_cast<std::uint32_t>(i);
      ASSERT_TRUE(at >= kStackFloor && at < sp) << fmt::format("{:#010x} changed; the caller's sp is {:#010x}", at, sp);
      lowest = std::min(lowest, at);
    }
    EXPECT_EQ(snapshot(dataBase, dataEnd), dataBefore) << "the formatting changed the image's data";
    std::string full;
    for (const Piece& p : c.pieces) full += hostPiece(p);
    const std::string buffer = full.substr(0, 255) + std::string(1, '\0');
    const std::vector<std::uint8_t> frame = snapshot(lowest, sp);
    EXPECT_NE(std::string(frame.begin(), frame.end()).find(buffer), std::string::npos)
        << "no 255 characters and a zero on the stack";
    call("Uart_TxEmpty", {0});
    EXPECT_EQ(wireSince(wireBefore), expected);
  }
}

// The tick interrupt arrives while the main flow is formatting, and its
// handler formats and prints its own line: both come out whole, the tick's
// first, since the main flow sends nothing until its text is complete.
TEST_F(Printf, FormattingInterruptedByTheTickHandlersOwnComesOutWhole) {
  load();  // from reset: xmain sets everything up, unmasks the tick and idles
  runFor(100 * kMillisecond);
  Case heavy;
  for (int i = 0; i < 6; ++i) {
    heavy.pieces.push_back(real("%.12e", 3.14159265358979 * (i + 1)));
    heavy.pieces.push_back(real("%a", 1.0 / (i + 3)));
    heavy.pieces.push_back(integer("%lld", -1234567890123LL * (i + 1)));
  }
  ASSERT_TRUE(libraryExact(heavy));
  const std::string expected = reference(heavy);

  // How long the formatting alone takes, with nothing sent (channel 3).
  ASSERT_GT(board().rtc().nextTick(), board().now() + 100 * kMillisecond);
  call("Uart_Select", {3});
  const CallArgs args = arguments(heavy);
  Time start = board().now();
  call("Uart_Printf", args);
  const Time formatting = board().now() - start;
  call("Uart_Select", {0});

  const Time tick = board().rtc().nextTick();
  runUntil(tick - formatting / 2);
  ASSERT_LT(board().now(), tick);
  std::vector<Time> irqEntries;
  board().setModeObserver([&](Time t, Mode m) {
    if (m == Mode::Irq) irqEntries.push_back(t);
  });
  const std::size_t before = uartWire(0).size();
  start = board().now();
  call("Uart_Printf", args);
  call("Uart_TxEmpty", {0});

  ASSERT_EQ(irqEntries.size(), 1u);
  EXPECT_GT(irqEntries[0], start);
  EXPECT_LT(irqEntries[0], start + formatting) << "the tick came after the formatting";
  const std::string wire = wireSince(before);
  const std::size_t lineEnd = wire.find("\r\n");
  ASSERT_NE(lineEnd, std::string::npos);
  EXPECT_EQ(wire.substr(0, 11), "RTC TIME : ");
  EXPECT_EQ(wire.substr(lineEnd + 2), expected);
}

}  // namespace
}  // namespace s3c2440::testing
