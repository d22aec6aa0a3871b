// Console input of the real image against a model of the line editor and
// the number parser: keys typed by a script on UART0's wire at the line's
// pace, as `--input` types them, with the echo exactly as the terminal gets
// it and the overrun of a guest that falls behind; seeded random keys typed on UART0 (printable
// characters, backspace, line feed, DEL, NUL, bytes above 127, ending in a
// carriage return) into Uart_GetString and Uart_GetIntNum; the sized line
// read at every size; the one-argument line read whatever its caller leaves
// in the other registers.
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "harness.h"
#include "io/input_script.h"
#include "io/serial_feed.h"

namespace s3c2440::testing {
namespace {

constexpr int kLineSize = 256;  // UART_LINE_SIZE: what Uart_GetString's buffer holds
constexpr int kNumberSize = 30;  // Uart_GetIntNum's own buffer
constexpr std::uint8_t kGuard = 0xA5;
constexpr std::string_view kNotDecimal = "Error: Input is not a decimal number\r\n";

// The line editor: keys up to the first carriage return into a buffer of
// `size` bytes. Backspace (8) erases the last character kept, echoing
// backspace, space, backspace, and is ignored on an empty line; any other key
// is kept and echoed (a line feed as CR LF) while there is room for it and
// the terminating zero, else dropped unechoed; the carriage return is echoed
// as CR LF.
struct Line {
  std::string kept;  // before the terminating zero; may hold zero bytes
  std::string echo;
};

Line editLine(std::string_view keys, int size) {
  Line l;
  for (const char k : keys) {
    if (k == '\r') break;
    if (k == '\b') {
      if (!l.kept.empty()) {
        l.kept.pop_back();
        l.echo += "\b \b";
      }
    } else if (static_cast<long long>(l.kept.size()) + 1 < size) {
      l.kept += k;
      l.echo += k == '\n' ? std::string("\r\n") : std::string(1, k);
    }
  }
  l.echo += "\r\n";
  return l;
}

// The number parser on the line as a C string: an optional leading '-', then
// decimal digits only, accumulated modulo 2^32; -1 for a line with no
// digits, -1 and the error line at the first character that is no digit.
struct Number {
  std::int32_t value;
  std::string echo;
};

Number parseNumber(std::string_view keys) {
  const Line l = editLine(keys, kNumberSize);
  const std::string str = l.kept.substr(0, l.kept.find('\0'));
  const bool negative = !str.empty() && str[0] == '-';
  const std::string digits = str.substr(negative ? 1 : 0);
  if (digits.empty()) return {-1, l.echo};
  std::uint32_t result = 0;
  for (const char d : digits) {
    if (d < '0' || d > '9') return {-1, l.echo + std::string(kNotDecimal)};
    result = result * 10 + static_cast<std::uint32_t>(d - '0');
  }
  return {static_cast<std::int32_t>(negative ? 0u - result : result), l.echo};
}

class ConsoleInput : public FirmwareTest {
 protected:
  void SetUp() override { bootWithConsole(); }

  // A buffer of `size` bytes followed by guard bytes, all filled with guards.
  std::uint32_t guardedBuffer(int size, int guard = 32) { return placeString(std::string(size + guard, static_cast<char>(kGuard))); }

  std::string bytesAt(std::uint32_t at, std::size_t n) {
    std::string out(n, '\0');
    board().readMemory(at, out.data(), n);
    return out;
  }

  // Checks the stored line, its zero and the untouched bytes after it.
  void expectStored(std::uint32_t buffer, const std::string& kept, int guardsFrom, int guardsTo) {
    EXPECT_EQ(bytesAt(buffer, kept.size() + 1), kept + std::string(1, '\0'));
    for (int i = guardsFrom; i < guardsTo; ++i)
      ASSERT_EQ(read8(buffer + static_cast<std::uint32_t>(i)), kGuard) << "written past the line at +" << i;
  }

  std::string wireSince(std::size_t from) { return wireText(0).substr(from); }

  std::mt19937_64 rng{20261222};
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // A key of any kind but the carriage return.
  char randomKey() {
    const int kind = uniform(0, 99);
    if (kind < 55) return static_cast<char>(uniform(0x20, 0x7E));
    if (kind < 70) return '\b';
    if (kind < 76) return '\n';
    if (kind < 82) return '\x7F';
    if (kind < 86) return '\0';
    return static_cast<char>(uniform(0x80, 0xFF));
  }
  std::string randomKeys(int n) {
    std::string keys;
    for (int i = 0; i < n; ++i) keys += randomKey();
    return keys + "\r";
  }
  // Mostly well-formed numbers, some past 2^31 and 2^32, edited with backspaces now and then.
  std::string randomNumberKeys() {
    if (uniform(0, 3) == 0) return randomKeys(uniform(0, 12));
    std::string keys = uniform(0, 2) == 0 ? "-" : "";
    const int digits = uniform(1, uniform(0, 1) ? 10 : 34);
    for (int i = 0; i < digits; ++i) {
      keys += static_cast<char>('0' + uniform(0, 9));
      if (uniform(0, 15) == 0) keys += uniform(0, 1) ? "\b" : "7\b";
    }
    return keys + "\r";
  }
};

// Random lines into Uart_GetString's own bound, a few of them longer than
// it: the echo, the kept bytes and the zero after them as the model has
// them, nothing written past UART_LINE_SIZE bytes.
TEST_F(ConsoleInput, RandomLinesMatchTheLineEditor) {
  for (int i = 0; i < 40; ++i) {
    const std::string keys = randomKeys(i % 10 == 9 ? uniform(256, 320) : uniform(0, 40));
    SCOPED_TRACE(::testing::PrintToString(keys));
    const Line expected = editLine(keys, kLineSize);
    const std::uint32_t buffer = guardedBuffer(kLineSize);
    const std::size_t before = wireText(0).size();
    callTyping("Uart_GetString", {buffer}, keys);
    EXPECT_EQ(wireSince(before), expected.echo);
    expectStored(buffer, expected.kept, kLineSize, kLineSize + 32);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

// Random number lines, well formed or not, short, long and past the 32-bit
// range: the value and the echo (with the error line) as the model has them.
// The 30-byte buffer on Uart_GetIntNum's own stack keeps 29 characters,
// whatever the line's length, and the caller's frame stays as it was.
TEST_F(ConsoleInput, RandomNumbersMatchTheParser) {
  for (int i = 0; i < 60; ++i) {
    const std::string keys = randomNumberKeys();
    SCOPED_TRACE(::testing::PrintToString(keys));
    const Number expected = parseNumber(keys);
    const std::uint32_t sp = cpu().sp();
    for (std::uint32_t a = sp; a < sp + 64; ++a) board().writeMemory(a, &kGuard, 1);
    const std::size_t before = wireText(0).size();
    const auto value = static_cast<std::int32_t>(callTyping("Uart_GetIntNum", {}, keys));
    EXPECT_EQ(value, expected.value);
    EXPECT_EQ(wireSince(before), expected.echo);
    for (std::uint32_t a = sp; a < sp + 64; ++a)
      ASSERT_EQ(read8(a), kGuard) << "caller's stack overwritten at sp+" << a - sp;
    if (HasNonfatalFailure()) return;
  }
}

// Lines past 2^31 and 2^32 wrap modulo 2^32, the sign applied after.
TEST_F(ConsoleInput, NumbersPastTheIntegerRangeWrap) {
  struct Case {
    const char* typed;
    std::int32_t value;
  };
  const Case cases[] = {
      {"2147483647", INT_MAX},       {"2147483648", INT_MIN},  {"-2147483648", INT_MIN},
      {"-2147483649", INT_MAX},      {"4294967295", -1},       {"4294967296", 0},
      {"4294967297", 1},             {"99999999999", 1215752191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(parseNumber(std::string(c.typed) + "\r").value, c.value) << "the model";
    const std::size_t before = wireText(0).size();
    EXPECT_EQ(static_cast<std::int32_t>(callTyping("Uart_GetIntNum", {}, std::string(c.typed) + "\r")), c.value);
    EXPECT_EQ(wireSince(before), std::string(c.typed) + "\r\n");
  }
}

// Uart_GetString has one argument: whatever the caller leaves in r1-r3
// (nothing, a small count, the sign bit, all ones) the line is bounded by
// UART_LINE_SIZE, keeps 255 characters and its zero.
TEST_F(ConsoleInput, GetStringTakesOnlyTheBuffer) {
  const std::string keys = std::string(300, 'k') + "\r";
  for (const std::uint32_t leftOver : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    SCOPED_TRACE(fmt::format("r1-r3 = {:#x}", leftOver));
    const std::uint32_t buffer = guardedBuffer(kLineSize);
    for (int r = 1; r <= 3; ++r) cpu().setReg(r, leftOver);
    const std::size_t before = wireText(0).size();
    callTyping("Uart_GetString", {buffer}, keys);
    EXPECT_EQ(wireSince(before), std::string(255, 'k') + "\r\n");
    expectStored(buffer, std::string(255, 'k'), kLineSize, kLineSize + 32);
  }
}

// Uart_GetStringN at every size: below 1 (0, -1, INT_MIN) nothing is stored,
// not even the zero, and nothing is echoed but the final CR LF; from 1 up,
// size - 1 characters and the zero. A size as large as INT_MAX is taken at
// its word: the line simply fits.
TEST_F(ConsoleInput, SizedLineIsSafeForEverySize) {
  const std::string keys = "ab\bcdefgh\r";
  for (const int size : {INT_MIN, -1, 0, 1, 2, 5, 64, INT_MAX}) {
    SCOPED_TRACE(fmt::format("size {}", size));
    const Line expected = editLine(keys, size);
    constexpr int kRoom = 64;  // the bytes really there, all guards to begin with
    const std::uint32_t buffer = guardedBuffer(kRoom);
    const std::size_t before = wireText(0).size();
    callTyping("Uart_GetStringN", {buffer, static_cast<std::uint32_t>(size)}, keys);
    EXPECT_EQ(wireSince(before), expected.echo);
    if (size < 1) {
      EXPECT_EQ(expected.echo, "\r\n");
      for (int i = 0; i < kRoom + 32; ++i)
        ASSERT_EQ(read8(buffer + static_cast<std::uint32_t>(i)), kGuard) << "stored at +" << i;
    } else {
      expectStored(buffer, expected.kept, static_cast<int>(expected.kept.size()) + 1, kRoom + 32);
    }
  }
}

// Keys typed by a script on UART0's RXD line at 115200 baud, one frame
// after another from 1 ms on, into Uart_GetIntNum: the value, and the echo
// byte for byte.
class ScriptedConsole : public ConsoleInput {
 protected:
  void SetUp() override {
    ConsoleInput::SetUp();
    feed_ = std::make_unique<SerialFeed>(board().scheduler(), board().uart(0));
  }
  std::int32_t typeNumber(const std::string& keys) {
    InputScript script;
    script.steps.push_back({ScriptStep::Type, board().now() + kMillisecond, 0, keys});
    ScriptRunner runner(board(), script, {feed_.get(), nullptr, nullptr});
    return static_cast<std::int32_t>(call("Uart_GetIntNum", {}, 50'000'000));
  }
  std::unique_ptr<SerialFeed> feed_;
};

TEST_F(ScriptedConsole, NumbersTypedAtTheLinesPaceEchoExactly) {
  const std::string error = "Error: Input is not a decimal number\r\n";
  const struct {
    std::string keys;
    std::int32_t value;
    std::string echo;
  } cases[] = {
      {"-1234\r", -1234, "-1234\r\n"},
      {"123\r", 123, "123\r\n"},
      {"007\r", 7, "007\r\n"},
      {"-0\r", 0, "-0\r\n"},
      {"\r", -1, "\r\n"},                                  // an empty line: no message
      {"-\r", -1, "-\r\n"},                                // a lone minus: no message
      {"\b\b7\r", 7, "7\r\n"},                           // backspaces over the start echo nothing
      {"12\b3\r", 13, "12\b \b3\r\n"},                  // one erased: backspace, space, backspace
      {"12a\r", -1, "12a\r\n" + error},
      {"+5\r", -1, "+5\r\n" + error},
      {" 5\r", -1, " 5\r\n" + error},
      {"--5\r", -1, "--5\r\n" + error},
      {"1\n2\r", -1, "1\r\n2\r\n" + error},             // a line feed is kept, and is no digit
      {std::string(35, '7') + "\r", -775480207, std::string(29, '7') + "\r\n"},  // 29 kept, modulo 2^32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    const std::size_t before = wireText(0).size();
    EXPECT_EQ(typeNumber(c.keys), c.value);
    runFor(2 * kMillisecond);  // the last echo leaves the shift register
    EXPECT_EQ(wireSince(before), c.echo);
    EXPECT_EQ(board().uart(0).receiveOverruns(), 0u);
  }
}

// A backspace echoes three bytes for the one frame it took to arrive: typed
// without a pause, characters and backspaces outrun the echo, and keys are
// lost to overruns as on the chip (UERSTAT's overrun bit set, the keys held
// kept). The carriage return typed later still ends the line.
TEST_F(ScriptedConsole, KeysFasterThanTheEchoAreLostToOverruns) {
  InputScript script;
  script.steps.push_back({ScriptStep::Type, board().now() + kMillisecond, 0, "1\b2\b3\b4\b5\b6\b7\b8\b9\b"});
  script.steps.push_back({ScriptStep::Type, board().now() + 50 * kMillisecond, 0, "\r"});
  ScriptRunner runner(board(), script, {feed_.get(), nullptr, nullptr});
  const std::size_t before = wireText(0).size();
  call("Uart_GetIntNum", {}, 100'000'000);
  EXPECT_GT(board().uart(0).receiveOverruns(), 0u);
  const Peripheral& uart = board().uart(0);
  EXPECT_NE(uart.peek(*uart.findRegister("UERSTAT")) & Uart::kOverrunError.mask(), 0u);
  EXPECT_NE(wireSince(before), parseNumber("1\b2\b3\b4\b5\b6\b7\b8\b9\b\r").echo);
}

}  // namespace
}  // namespace s3c2440::testing
