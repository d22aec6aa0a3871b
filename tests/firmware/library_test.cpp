// Console input, the bump heap, port set-up and the LEDs of the real image.
// Keys reach UART0 one at a time, each once the firmware has read the one
// before and gone back to waiting, the way a person types at a terminal.
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace s3c2440::testing {
namespace {


constexpr std::uint32_t GPACON = 0x56000000, GPBCON = 0x56000010, GPBDAT = 0x56000014, GPBUP = 0x56000018;
constexpr std::uint32_t GPCCON = 0x56000020, GPCUP = 0x56000028, GPDCON = 0x56000030, GPDUP = 0x56000038;
constexpr std::uint32_t GPECON = 0x56000040, GPEUP = 0x56000048, GPFCON = 0x56000050, GPFDAT = 0x56000054;
constexpr std::uint32_t GPFUP = 0x56000058, GPGCON = 0x56000060, GPGUP = 0x56000068, GPHCON = 0x56000070;
constexpr std::uint32_t GPHUP = 0x56000078, EXTINT0 = 0x56000088, EXTINT1 = 0x5600008C, EXTINT2 = 0x56000090;
constexpr std::uint32_t GPJCON = 0x560000D0, GPJDAT = 0x560000D4, GPJUP = 0x560000D8;

constexpr std::uint32_t kHeapLimit = 0x43FF0000;
constexpr std::uint32_t kStackFloor = 0x33FF4800;  // bottom of the SVC stack, the lowest
constexpr std::string_view kNotDecimal = "Error: Input is not a decimal number\r\n";
constexpr std::uint8_t kGuard = 0xA5;  // fill of the bytes a line must not reach

// One register store as the bus saw it.
struct Store {
  std::uint32_t address;
  std::uint32_t value;
  unsigned width;
  bool operator==(const Store&) const = default;
};

void PrintTo(const Store& s, std::ostream* os) {
  *os << std::hex << "{0x" << s.address << " <- 0x" << s.value << std::dec << ", " << s.width << " bytes}";
}

// What a terminal shows for keys typed without editing: each key as sent, a
// line feed as CR LF, then the CR LF that ends the line.
std::string plainEcho(std::string_view keys) {
  std::string out;
  for (const char k : keys) out += k == '\n' ? std::string("\r\n") : std::string(1, k);
  return out + "\r\n";
}

class Library : public FirmwareTest {
 protected:

  // A 32-bit store through the bus, made by the core as the firmware would.
  void poke(std::uint32_t address, std::uint32_t value) {
    constexpr std::uint32_t kPokeCode = kSentinel + 0x10;
    write32(kPokeCode, 0xE5801000);      // str r1, [r0]
    write32(kPokeCode + 4, 0xE12FFF1E);  // bx lr
    callAddress(kPokeCode, {address, value});
  }

  std::uint32_t mark() { return read32(symbol("mallocPt")); }
  std::uint32_t malloc(std::uint32_t nbyte) { return call("malloc", {nbyte}); }
  void free(std::uint32_t pt) { call("free", {pt}); }
};

// --- console input ------------------------------------------------------------

// The line editor on a roomy buffer and on short ones. A line that does not
// fit keeps its first size - 1 characters; the rest are neither stored nor
// echoed, and nothing is written past the buffer.
TEST_F(Library, GetStringEditsEchoesAndStaysInsideItsBuffer) {
  struct Case {
    std::string keys;  // ends with the carriage return
    int size;
    std::string line;  // stored, before the terminating zero
    std::string echo;
  };
  const Case cases[] = {
      {"12\b3\r", 64, "13", "12\b \b3\r\n"},
      {"\b\r", 64, "", "\r\n"},                     // nothing to erase: no echo
      {"\bab\r", 64, "ab", "ab\r\n"},
      {"\r", 64, "", "\r\n"},
      {"ab\b\b\bc\r", 64, "c", "ab\b \b\b \bc\r\n"},  // the third backspace finds nothing
      {"a\nb\r", 64, "a\nb", "a\r\nb\r\n"},           // a line feed is stored, echoed as CR LF
      {"a\x7f\xff\r", 64, "a\x7f\xff", "a\x7f\xff\r\n"},  // only 8 erases; bytes above 127 are kept
      {"abcdefgh\r", 4, "abc", "abc\r\n"},
      {"abcde\bx\r", 4, "abx", "abc\b \bx\r\n"},
      {"abc\r", 4, "abc", "abc\r\n"},
      {"xyz\r", 1, "", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys) + " into " + std::to_string(c.size) + " bytes");
    bootWithConsole();
    const std::uint32_t buffer = placeString(std::string(c.size + 16, static_cast<char>(kGuard)));

    callTyping("Uart_GetStringN", {buffer, static_cast<std::uint32_t>(c.size)}, c.keys);

    std::string stored;
    for (int i = 0; i < c.size && read8(buffer + i) != 0; ++i) stored += static_cast<char>(read8(buffer + i));
    EXPECT_EQ(stored, c.line);
    EXPECT_EQ(read8(buffer + static_cast<std::uint32_t>(c.line.size())), 0) << "no terminating zero";
    for (int i = c.size; i < c.size + 16; ++i) EXPECT_EQ(read8(buffer + i), kGuard) << "written past the buffer at +" << i;
    EXPECT_EQ(wireText(0), c.echo);
  }
}

// Signed decimal lines: the value, or -1 with one error line for anything
// not decimal and -1 silently for a line with no digits. A line longer than
// the 30-byte buffer keeps its first 29 characters and leaves the caller's
// stack alone.
TEST_F(Library, GetIntNumParsesSignedDecimalLines) {
  struct Case {
    std::string typed;  // the line, without its carriage return
    std::int32_t value;
    bool error;
  };
  const std::string longLine = std::string(28, '0') + "5" + std::string(71, '9');
  const Case cases[] = {
      {"123", 123, false}, {"-45", -45, false},   {"007", 7, false},          {"-0", 0, false},
      {"-1", -1, false},   {"2147483647", 2147483647, false},                  {"-", -1, false},
      {"", -1, false},     {"12a", -1, true},     {"+5", -1, true},           {" 5", -1, true},
      {"--5", -1, true},   {"1\n2", -1, true},    {"5-", -1, true},           {longLine, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    bootWithConsole();
    // Whatever lies above the stack pointer belongs to the caller.
    const std::uint32_t sp = cpu().sp();
    for (std::uint32_t a = sp; a < sp + 64; ++a) board().writeMemory(a, &kGuard, 1);

    const auto value = static_cast<std::int32_t>(callTyping("Uart_GetIntNum", {}, c.typed + "\r"));

    EXPECT_EQ(value, c.value);
    const std::string kept = c.typed.substr(0, 29);
    EXPECT_EQ(wireText(0), plainEcho(kept) + (c.error ? std::string(kNotDecimal) : std::string()));
    for (std::uint32_t a = sp; a < sp + 64; ++a) EXPECT_EQ(read8(a), kGuard) << "caller's stack overwritten at sp+" << a - sp;
  }
}

// Each channel reads its own status and receive registers, the receive
// buffer with a byte access, and no other channel's. Uart_GetKey never
// waits and leaves an empty receiver unread; Uart_Getch waits for the byte.
TEST_F(Library, GetKeyAndGetchReadTheSelectedChannel) {
  for (const int n : {0, 1, 2}) {
    SCOPED_TRACE("whichUart " + std::to_string(n));
    bootWithConsole(n);
    clearLog();

    EXPECT_EQ(call("Uart_GetKey", {}, 1000), 0u);
    EXPECT_TRUE(accesses(uartRegister(n, "URXH")).empty()) << "read URXH with nothing received";
    EXPECT_FALSE(accesses(uartRegister(n, "UTRSTAT")).empty());

    board().uart(n).receive(0xC8);
    EXPECT_EQ(call("Uart_GetKey", {}, 1000), 0xC8u);
    EXPECT_EQ(call("Uart_GetKey", {}, 1000), 0u) << "the byte was not consumed";

    // callTyping fails the test if Uart_Getch returns before the key arrives.
    EXPECT_EQ(callTyping("Uart_Getch", {}, "\xE9", n), 0xE9u);

    const std::vector<AccessRecord> rx = accesses(uartRegister(n, "URXH"));
    ASSERT_EQ(rx.size(), 2u);
    for (const auto& r : rx) EXPECT_EQ(r.width, 1u);
    for (const auto& r : board().accessLog().records()) {
      if (r.address >= board().uart(0).base() && r.address < board().uart(2).base() + board().uart(2).size()) {
        EXPECT_EQ(r.address & ~0x3FFFu, board().uart(n).base()) << AccessLog::format(r);
      }
    }
    EXPECT_FALSE(board().diagnostics().contains("URXH")) << "a read of an empty receive buffer";
  }
}

// With no valid channel both reads return 0 at once and touch no UART, so
// a byte waiting on UART0 stays there.
TEST_F(Library, ReadsOnAnInvalidChannelReturnZeroAtOnce) {
  bootWithConsole(3);
  board().uart(0).receive('x');
  clearLog();

  EXPECT_EQ(call("Uart_Getch", {}, 200), 0u);
  EXPECT_EQ(call("Uart_GetKey", {}, 200), 0u);
  for (const auto& r : board().accessLog().records())
    EXPECT_FALSE(r.address >= board().uart(0).base() && r.address < board().uart(2).base() + board().uart(2).size()) << AccessLog::format(r);

  call("Uart_Select", {0});
  EXPECT_EQ(call("Uart_GetKey", {}, 1000), static_cast<std::uint32_t>('x'));
}

// --- bump heap -----------------------------------------------------------------

// The mark starts right after the zero-initialised data, word aligned, in
// both layouts: the rom one copies it out of flash, the ram one finds it.
TEST_F(Library, HeapStartsAtTheEndOfTheImageData) {
  for (const char* image : {kRomImage, kRamImage}) {
    SCOPED_TRACE(image);
    bootToMain(image);
    EXPECT_EQ(mark(), symbol("Image$$RW$$Limit"));
    EXPECT_EQ(mark() % 4, 0u);
    EXPECT_EQ(malloc(12), symbol("Image$$RW$$Limit"));
  }
}

// Each block starts at the mark and costs its size rounded up to a word.
TEST_F(Library, BlocksAreCarvedInOrderInWholeWords) {
  struct Case {
    std::uint32_t nbyte, advance;
  };
  const Case cases[] = {{0, 0}, {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {7, 8}, {8, 8}, {4097, 4100}};
  bootToMain();
  for (const Case& c : cases) {
    SCOPED_TRACE("malloc(" + std::to_string(c.nbyte) + ")");
    const std::uint32_t before = mark();
    EXPECT_EQ(malloc(c.nbyte), before);
    EXPECT_EQ(mark(), before + c.advance);
  }
}

// A block may end exactly at the bottom of the lowest mode stack and no
// further, though HEAP_LIMIT lies far above it; a refusal returns null and
// leaves the mark where it was, so a smaller request still fits. Ends beyond
// 4 GiB are refused as well, however the size rounds, first from the bottom
// of the heap, then from a word below the floor. A mark that free has put
// inside the stacks grants nothing there, not even an empty block.
TEST_F(Library, RequestsReachingTheStacksAreRefused) {
  bootToMain();
  const std::uint32_t start = mark();
  const std::uint32_t room = kStackFloor - start;
  for (const std::uint32_t mark0 : {start, kStackFloor - 4}) {
    if (mark0 != start) {
      ASSERT_EQ(malloc(kStackFloor - 4 - mark()), start);
    }
    ASSERT_EQ(mark(), mark0);
    const std::uint32_t left = kStackFloor - mark0;
    for (const std::uint32_t nbyte : {left + 4, left + 1, kHeapLimit - mark0, kHeapLimit - mark0 + 4, 0xFFFFFFFFu,
                                      0xFFFFFFFDu, 0xFFFFFFFCu, 0u - mark0, 0u - mark0 - 2, 0u - mark0 + 4}) {
      SCOPED_TRACE(fmt::format("mark {:#x}, malloc({:#x})", mark0, nbyte));
      EXPECT_EQ(malloc(nbyte), 0u);
      EXPECT_EQ(mark(), mark0);
    }
  }
  free(start);
  EXPECT_EQ(malloc(room - 3), start);  // rounds up to end exactly at the floor
  EXPECT_EQ(mark(), kStackFloor);
  EXPECT_EQ(malloc(0), kStackFloor);
  EXPECT_EQ(malloc(1), 0u);
  EXPECT_EQ(mark(), kStackFloor);

  for (const std::uint32_t inStacks : {kStackFloor + 4, 0x33FF6800u, 0x33FFFF00u}) {
    SCOPED_TRACE(fmt::format("free({:#x})", inStacks));
    free(inStacks);
    EXPECT_EQ(malloc(0), 0u);
    EXPECT_EQ(malloc(4), 0u);
    EXPECT_EQ(mark(), inStacks);
  }
}

// free moves the mark to the block it is given: that block and every later
// one are released at once. Freeing the mark itself changes nothing.
TEST_F(Library, FreeReleasesTheBlockAndEverythingAfterIt) {
  bootToMain();
  const std::uint32_t start = mark();
  const std::uint32_t p = malloc(8);
  const std::uint32_t q = malloc(12);
  EXPECT_EQ(q, p + 8);
  EXPECT_EQ(mark(), q + 12);

  free(p);
  EXPECT_EQ(mark(), p);
  EXPECT_EQ(malloc(4), p);
  free(mark());
  EXPECT_EQ(mark(), p + 4);
  EXPECT_EQ(malloc(20), p + 4) << "q's memory is handed out again";

  free(start);
  EXPECT_EQ(mark(), start);
  EXPECT_EQ(malloc(0), start);
}

// --- port set-up and LEDs ---------------------------------------------------------

// Port_Init is 24 whole-word stores in a fixed order, with nothing read.
// Port J is set twice; the second set stands.
TEST_F(Library, PortInitStoresEveryPortRegisterInOrder) {
  bootToMain();
  clearLog();
  call("Port_Init");

  const std::vector<Store> expected = {
      {GPACON, 0x7FFFFF, 4},     {GPBCON, 0x155555, 4},     {GPBUP, 0x7FF, 4},
      {GPCCON, 0xAAAAAAAA, 4},   {GPCUP, 0xFFFF, 4},        {GPDCON, 0xAAAAAAAA, 4},
      {GPDUP, 0xFFFF, 4},        {GPECON, 0xAAAAAAAA, 4},   {GPEUP, 0xFFFF, 4},
      {GPFCON, 0x55AA, 4},       {GPFUP, 0xFF, 4},          {GPGCON, 0xFF95FFBA, 4},
      {GPGUP, 0xFFFF, 4},        {GPHCON, 0x2AFAAA, 4},     {GPHUP, 0x7FF, 4},
      {GPJDAT, 0x1000, 4},       {GPJCON, 0x16AAAA, 4},     {GPJUP, 0xFFFFF7FF, 4},
      {GPJDAT, 0x0, 4},          {GPJCON, 0x16AAAA, 4},     {GPJUP, 0x1FFF, 4},
      {EXTINT0, 0x22222222, 4},  {EXTINT1, 0x22222222, 4},  {EXTINT2, 0x22222222, 4},
  };
  std::vector<Store> seen;
  for (const auto& r : board().accessLog().records()) {
    EXPECT_TRUE(r.write) << "Port_Init read " << AccessLog::format(r);
    seen.push_back({r.address, r.value, r.width});
  }
  EXPECT_EQ(seen, expected);
}

// After Port_Init GPB1 is a plain output: the pin follows its data latch.
TEST_F(Library, PortInitLeavesGpb1APlainOutput) {
  bootToMain();
  call("Port_Init");
  for (const bool level : {true, false, true}) {
    poke(GPBDAT, level ? 0x2 : 0x0);
    EXPECT_EQ(board().gpio().pin('B', 1), level);
  }
}

// Led_Display reads GPFDAT once and writes it once: bit k of the value lights
// the LED on GPF(4 + k) by driving it low, bits above 3 are ignored and the
// data bits of GPF0-3 are written back as read. Every LED pin starts at the
// level opposite to the one expected, so each must be driven.
TEST_F(Library, LedDisplayDrivesTheNibbleLowAndKeepsTheOtherPins) {
  struct Case {
    std::int32_t data;
    unsigned lit;   // LEDs 0-3 expected lit
    unsigned low;   // data bits of GPF0-3 beforehand
  };
  const Case cases[] = {{0, 0x0, 0x5}, {0xF, 0xF, 0xA}, {-1, 0xF, 0x0}, {0x15, 0x5, 0xF},
                        {0x5, 0x5, 0x3}, {0xA, 0xA, 0xC}, {0x8, 0x8, 0x9}, {0x10, 0x0, 0x6}};
  bootToMain();
  call("Port_Init");
  poke(GPFCON, 0x5555);  // GPF0-3 outputs too, so their data bits show on the pins
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("Led_Display({:#x})", c.data));
    poke(GPFDAT, (c.lit << 4) | c.low);  // a lit LED's pin starts high
    clearLog();

    call("Led_Display", {static_cast<std::uint32_t>(c.data)});

    const auto& log = board().accessLog().records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ((Store{log[0].address, log[0].write, log[0].width}), (Store{GPFDAT, false, 4}));
    EXPECT_EQ((Store{log[1].address, log[1].write, log[1].width}), (Store{GPFDAT, true, 4}));
    EXPECT_EQ(log[1].value & ~0xF0u, log[0].value & ~0xF0u) << "bits outside GPF4-7 not written back as read";
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(board().gpio().ledLit(k), ((c.lit >> k) & 1) != 0) << "LED " << k;
      EXPECT_EQ(board().gpio().pin('F', 4 + k), ((c.lit >> k) & 1) == 0) << "GPF" << 4 + k;
      EXPECT_EQ(board().gpio().pin('F', k), ((c.low >> k) & 1) != 0) << "GPF" << k;
    }
  }
}

}  // namespace
}  // namespace s3c2440::testing
