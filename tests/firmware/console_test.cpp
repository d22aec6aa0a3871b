// Serial console output of the real image: how Uart_Init programs the three
// UARTs, which channel the console uses, how bytes, strings and formatted
// text reach the wire, and the bound on formatted output.
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {


constexpr std::uint32_t kTxBufferEmpty = Uart::kTxBufferEmpty.mask();
constexpr std::uint32_t kTxEmpty = Uart::kTxEmpty.mask();

// One register write as the bus saw it.
struct Write {
  std::uint32_t address;
  std::uint32_t value;
  unsigned width;
  bool operator==(const Write&) const = default;
};

void PrintTo(const Write& w, std::ostream* os) {
  *os << std::hex << "{0x" << w.address << " <- 0x" << w.value << std::dec << ", " << w.width << " bytes}";
}

std::vector<Write> writesOf(const std::vector<AccessRecord>& records) {
  std::vector<Write> out;
  for (const auto& r : records)
    if (r.write) out.push_back({r.address, r.value, r.width});
  return out;
}

class Console : public FirmwareTest {
 protected:
  // Uart_Init's writes, in order, for a computed divisor `divisor` of UART1 and UART2.
  std::vector<Write> uartInitWrites(std::uint32_t divisor) {
    return {
        {uartRegister(0, "UFCON"), 0, 4}, {uartRegister(1, "UFCON"), 0, 4},    {uartRegister(2, "UFCON"), 0, 4},         // FIFOs off
        {uartRegister(0, "UMCON"), 0, 4}, {uartRegister(1, "UMCON"), 0, 4},                              // no flow control
        {uartRegister(0, "ULCON"), 3, 4}, {uartRegister(0, "UCON"), 0x245, 4}, {uartRegister(0, "UBRDIV"), 0x34, 4},     // UART0, fixed divisor
        {uartRegister(1, "ULCON"), 3, 4}, {uartRegister(1, "UCON"), 0x245, 4}, {uartRegister(1, "UBRDIV"), divisor, 4},  // UART1
        {uartRegister(2, "ULCON"), 3, 4}, {uartRegister(2, "UCON"), 0x245, 4}, {uartRegister(2, "UBRDIV"), divisor, 4},  // UART2
    };
  }

  const std::vector<AccessRecord>& log() { return board().accessLog().records(); }

  std::uint64_t retiredBy(std::string_view function, std::initializer_list<std::uint32_t> args) {
    const std::uint64_t before = board().instructionsRetired();
    call(function, args);
    return board().instructionsRetired() - before;
  }
};

// --- Uart_Init -----------------------------------------------------------------

// Every register in its order with its value and width, then a wait on the
// transmitter-empty bit of the channel whichUart selects at that moment,
// and only of that channel. The transmitter is kept busy so the wait is real.
TEST_F(Console, InitWritesEveryRegisterInOrderThenWaitsForTheSelectedChannel) {
  for (const int channel : {0, 1, 2, 3}) {
    SCOPED_TRACE("whichUart " + std::to_string(channel));
    bootToMain();
    openConsole(channel);
    if (channel <= 2) call("Uart_SendString", {placeString("ab")});
    clearLog();

    call("Uart_Init", {0, 115200});

    const std::vector<AccessRecord> records = log();
    ASSERT_GE(records.size(), 14u);
    EXPECT_EQ(writesOf({records.begin(), records.begin() + 14}), uartInitWrites(72));
    const std::vector<AccessRecord> waits(records.begin() + 14, records.end());
    if (channel > 2) {
      EXPECT_TRUE(waits.empty()) << "no channel to wait on, yet " << waits.size() << " more accesses";
      continue;
    }
    ASSERT_FALSE(waits.empty());
    for (const auto& r : waits) {
      EXPECT_FALSE(r.write);
      EXPECT_EQ(r.address, uartRegister(channel, "UTRSTAT")) << AccessLog::format(r);
      EXPECT_EQ(r.width, 4u);
    }
    EXPECT_EQ(waits.front().value & kTxEmpty, 0u) << "the transmitter was still busy when the wait began";
    EXPECT_NE(waits.back().value & kTxEmpty, 0u);
    ASSERT_EQ(wireText(channel), "ab");
    EXPECT_GE(board().now(), uartWire(channel).back().end);
  }
}

// UBRDIV0 is fixed at 52; UART1 and UART2 get pclk / 16 / baud + 0.5,
// truncated, minus 1 (pclk 0 standing for 135 MHz). A rate of 0 or below has
// no divisor: Uart_Init then takes 0xFFFF, the slowest setting, without
// computing anything (a division by zero, or the conversion of the infinite
// quotient, would give some other value).
TEST_F(Console, InitDivisorFollowsTheRateExceptOnUart0) {
  struct Case {
    int pclk, baud;
    std::uint32_t divisor;
  };
  const Case cases[] = {
      {0, 115200, 72}, {135000000, 115200, 72}, {0, 9600, 878},         {0, 19200, 438},         {0, 38400, 219},
      {0, 57600, 145}, {0, 230400, 36},         {50000000, 115200, 26}, {101250000, 115200, 54}, {0, 8437500, 0},
      {0, 0, 0xFFFF},  {0, -9600, 0xFFFF},      {50000000, 0, 0xFFFF},  {0, INT_MIN, 0xFFFF},
  };
  bootToMain();
  for (const Case& c : cases) {
    SCOPED_TRACE("Uart_Init(" + std::to_string(c.pclk) + ", " + std::to_string(c.baud) + ")");
    clearLog();
    call("Uart_Init", {static_cast<std::uint32_t>(c.pclk), static_cast<std::uint32_t>(c.baud)});
    EXPECT_EQ(writesOf(log()), uartInitWrites(c.divisor));
  }
}

// --- channel selection ------------------------------------------------------------

// whichUart starts at 1 in the initialised data, which the rom layout copies
// out of flash and the ram layout finds in place.
TEST_F(Console, OutputBeforeSelectGoesToUart1) {
  for (const char* image : {kRomImage, kRamImage}) {
    SCOPED_TRACE(image);
    bootToMain(image);
    EXPECT_EQ(read32(symbol("whichUart")), 1u);
    call("Uart_Init", {0, 115200});
    call("Uart_Printf", {placeString("hi\n")});
    drain();
    EXPECT_EQ(wireText(1), "hi\r\n");
    EXPECT_EQ(wireText(0), "");
    EXPECT_EQ(wireText(2), "");
  }
}

// A channel outside 0-2 is stored as it is; then output sends nothing,
// touches no register and spends no delay even with a calibrated Delay (a
// single Delay(10) would here run a million loop iterations).
TEST_F(Console, ChannelOutsideRangeSendsNothingAndSpendsNoTime) {
  for (const int channel : {3, -1}) {
    SCOPED_TRACE("whichUart " + std::to_string(channel));
    bootToMain();
    openConsole(channel);
    EXPECT_EQ(read32(symbol("whichUart")), static_cast<std::uint32_t>(channel));
    write32(symbol("delayLoopCount"), 100000);
    const std::uint32_t text = placeString("the main is running\n");
    clearLog();

    EXPECT_LE(retiredBy("Uart_SendByte", {'A'}), 8u);
    EXPECT_LE(retiredBy("Uart_SendByte", {'\n'}), 8u);
    EXPECT_LE(retiredBy("Uart_TxEmpty", {static_cast<std::uint32_t>(channel)}), 8u);
    EXPECT_LE(retiredBy("Uart_SendString", {text}), 200u);
    EXPECT_LE(retiredBy("Uart_Printf", {text}), 50000u);  // formatting only

    EXPECT_TRUE(log().empty()) << log().size() << " register accesses, first " << AccessLog::format(log().front());
    drain();
    for (int n = 0; n < 3; ++n) EXPECT_EQ(wireText(n), "") << "UART" << n;
  }
}

// --- bytes on the wire -------------------------------------------------------------

// Only the value 10 gets a carriage return in front; the test is on the whole
// argument, and the wire gets its low 8 bits.
TEST_F(Console, SendByteAddsCarriageReturnToLineFeedOnly) {
  struct Case {
    std::vector<int> data;
    std::string wire;
  };
  const Case cases[] = {
      {{'\n'}, "\r\n"}, {{'\r'}, "\r"}, {{'\r', '\n'}, "\r\r\n"}, {{'A'}, "A"},
      {{0x10A}, "\n"},  {{0x141}, "A"}, {{-246}, "\n"},           {{0}, std::string(1, '\0')},
  };
  bootToMain();
  openConsole();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    const std::size_t before = wireText(0).size();
    for (const int d : c.data) call("Uart_SendByte", {static_cast<std::uint32_t>(d)});
    drain();
    EXPECT_EQ(wireText(0).substr(before), c.wire);
  }
}

TEST_F(Console, StringsAndFormattedTextGoOutWithCrLf) {
  struct Case {
    const char* function;
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {"Uart_SendString", "\r\n", "\r\r\n"},
      {"Uart_SendString", "one\ntwo\n", "one\r\ntwo\r\n"},
      {"Uart_SendString", "", ""},
      {"Uart_Printf", "", ""},
      {"Uart_Printf", "100%%\n", "100%\r\n"},
  };
  bootToMain();
  openConsole();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " \"" + c.text + "\"");
    const std::size_t before = wireText(0).size();
    const std::uint32_t text = placeString(c.text);
    clearLog();
    call(c.function, {text});
    if (c.wire.empty()) {
      EXPECT_TRUE(log().empty()) << "an empty string touched a register";
    }
    drain();
    EXPECT_EQ(wireText(0).substr(before), c.wire);
  }
}

TEST_F(Console, MainBannerIs21Bytes) {
  bootToMain();
  openConsole();
  call("Uart_Printf", {placeString("the main is running\n")});
  drain();
  const auto& wire = uartWire(0);
  ASSERT_EQ(wire.size(), 21u);
  EXPECT_EQ(wire[19].value, 0x0D);
  EXPECT_EQ(wire[20].value, 0x0A);
}

// Each byte is a single byte store to UTXHn, made only after a read of
// UTRSTATn showed the holding register empty. With no FIFO the holding
// register frees only when the frame two bytes back has left the wire, so
// an image that wrote without waiting would store early and lose bytes.
TEST_F(Console, EachByteIsOneByteStoreAfterTheBufferEmptyPoll) {
  for (const int channel : {0, 1, 2}) {
    SCOPED_TRACE("UART" + std::to_string(channel));
    bootToMain();
    openConsole(channel);
    const std::uint32_t text = placeString("poll\n");
    clearLog();
    call("Uart_SendString", {text});
    drain();
    ASSERT_EQ(wireText(channel), "poll\r\n");
    const auto& wire = uartWire(channel);

    std::vector<AccessRecord> stores;
    bool sawEmpty = false;
    for (const auto& r : log()) {
      if (r.address == uartRegister(channel, "UTRSTAT") && !r.write) {
        sawEmpty = (r.value & kTxBufferEmpty) != 0;
        continue;
      }
      ASSERT_EQ(r.address, uartRegister(channel, "UTXH")) << "unexpected access " << AccessLog::format(r);
      ASSERT_TRUE(r.write);
      EXPECT_EQ(r.width, 1u) << AccessLog::format(r);
      EXPECT_TRUE(sawEmpty) << "stored without a poll that saw the buffer empty: " << AccessLog::format(r);
      sawEmpty = false;
      stores.push_back(r);
    }
    ASSERT_EQ(stores.size(), wire.size());
    for (std::size_t i = 0; i < stores.size(); ++i) {
      EXPECT_EQ(stores[i].value, wire[i].value);
      if (i >= 2) {
        EXPECT_GE(stores[i].time, wire[i - 2].end) << "byte " << i << " stored too early";
      }
    }
  }
}

// Uart_TxEmpty waits for the transmitter-empty bit: it returns once the last
// stop bit has left, not when the holding register frees earlier.
TEST_F(Console, TxEmptyReturnsOnceTheLastFrameHasEnded) {
  bootToMain();
  openConsole();
  call("Uart_SendString", {placeString("abc")});
  clearLog();
  call("Uart_TxEmpty", {0});
  const Time returned = board().now();

  ASSERT_EQ(wireText(0), "abc");
  const Time lastEnd = uartWire(0).back().end;
  EXPECT_GE(returned, lastEnd);
  EXPECT_LT(returned, lastEnd + kMicrosecond);
  ASSERT_FALSE(log().empty());
  for (const auto& r : log()) EXPECT_EQ(r.address, uartRegister(0, "UTRSTAT")) << AccessLog::format(r);
  EXPECT_EQ(log().front().value & kTxEmpty, 0u);
  EXPECT_NE(log().back().value & kTxEmpty, 0u);
}

// --- the bound on formatted output --------------------------------------------------

// Text beyond 255 characters is cut, the line feed expansion applying to what
// is kept. Nothing is written past the 256-byte buffer: the caller's frame
// above the stack pointer and every callee-saved register survive, and the
// call returns to its caller.
TEST_F(Console, PrintfCutsTextAt255Characters) {
  struct Case {
    const char* what;
    std::string format;
    std::string argument;  // for "%s", else empty
    std::string wire;
  };
  const Case cases[] = {
      {"400 characters through %s", "%s", std::string(400, 'A'), std::string(255, 'A')},
      {"300-character literal", std::string(300, 'B'), "", std::string(255, 'B')},
      {"field width 300", "%300d", "", std::string(255, ' ')},
      {"exactly 255 characters", std::string(255, 'C'), "", std::string(255, 'C')},
      {"254 characters and a line feed", std::string(254, 'D') + "\n", "", std::string(254, 'D') + "\r\n"},
      {"255 characters and a line feed", std::string(255, 'E') + "\n", "", std::string(255, 'E')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootToMain();  // a fresh board each time: a run past the buffer wrecks the core's state
    openConsole();
    const std::uint32_t format = placeString(c.format);
    const std::uint32_t argument = c.argument.empty() ? 7 : placeString(c.argument);

    const std::uint32_t sp = cpu().sp();
    constexpr int kCanaryWords = 64;
    for (int i = 0; i < kCanaryWords; ++i) write32(sp + 4 * i, 0xCA7A0000u + i);
    for (int r = 4; r <= 11; ++r) cpu().setReg(r, 0x5A5A0000u + r);

    call("Uart_Printf", {format, argument});

    for (int r = 4; r <= 11; ++r) EXPECT_EQ(cpu().reg(r), 0x5A5A0000u + r) << "r" << r << " not preserved";
    for (int i = 0; i < kCanaryWords; ++i)
      EXPECT_EQ(read32(sp + 4 * i), 0xCA7A0000u + i) << "caller's stack overwritten at sp+" << 4 * i;
    drain();
    EXPECT_EQ(wireText(0), c.wire);
  }
}

}  // namespace
}  // namespace s3c2440::testing
