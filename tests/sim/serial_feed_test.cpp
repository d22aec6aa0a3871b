// Bytes fed to a UART's RXD line from outside: one frame after another at
// the UART's baud rate, each arriving exactly as its stop bit ends; a byte
// that finds the receive buffer full is lost as an overrun.
#include "io/serial_feed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "io/input_script.h"

namespace s3c2440 {
namespace {

constexpr std::uint32_t kUlcon = 0x00, kUcon = 0x04, kUtrstat = 0x10, kUbrdiv = 0x28, kUrxh = 0x24;

class SerialFeedTest : public BoardTest {
 protected:
  SerialFeedTest() {
    uart.write(kUlcon, 4, 3);    // 8N1
    uart.write(kUcon, 4, 5);     // receive and transmit by polling
    uart.write(kUbrdiv, 4, 12);  // PCLK (12 MHz from reset) / 13 / 16
  }
  bool ready() { return uart.read(kUtrstat, 4) & Uart::kRxReady.mask(); }
  Uart& uart = board.uart(0);
  SerialFeed feed{board.scheduler(), uart};
};

TEST_F(SerialFeedTest, EachByteArrivesOneFrameAfterThePrevious) {
  const Time frame = uart.frameTime();
  ASSERT_EQ(frame, cyclesToTime(10 * 16 * 13, 12'000'000));
  const Time t0 = board.now();
  feed.send("ab");
  board.advanceIdle(t0 + frame - 1);
  EXPECT_FALSE(ready()) << "before the first stop bit ends";
  board.advanceIdle(t0 + frame);
  ASSERT_TRUE(ready());
  EXPECT_EQ(uart.read(kUrxh, 1), 'a');
  board.advanceIdle(t0 + 2 * frame - 1);
  EXPECT_FALSE(ready());
  board.advanceIdle(t0 + 2 * frame);
  EXPECT_EQ(uart.read(kUrxh, 1), 'b');
  EXPECT_EQ(feed.queued(), 0u);

  // More while the line is busy queues behind; on an idle line it starts at once.
  const Time t1 = board.now() + 5 * frame;
  board.advanceIdle(t1);
  feed.send("c");
  feed.send("d");
  board.advanceIdle(t1 + frame);
  EXPECT_EQ(uart.read(kUrxh, 1), 'c');
  board.advanceIdle(t1 + 2 * frame);
  EXPECT_EQ(uart.read(kUrxh, 1), 'd');
}

TEST_F(SerialFeedTest, UnreadBytesAreLostAsOverruns) {
  const Time t0 = board.now();
  feed.send("xyz");
  board.advanceIdle(t0 + 3 * uart.frameTime());
  EXPECT_EQ(uart.receiveOverruns(), 2u);
  EXPECT_EQ(uart.read(kUrxh, 1), 'x') << "the byte held is kept";
  EXPECT_FALSE(ready());
}

// A snapshot with a byte on the line, bytes queued behind it and script
// steps still to come: restored, the same bytes arrive at the same instants.
TEST_F(SerialFeedTest, SnapshotBringsBackTheLineAndTheScript) {
  constexpr std::uint32_t kUfcon = 0x08, kUfstat = 0x18;
  uart.write(kUfcon, 4, 1);  // FIFOs on: the bytes wait there to be read
  InputScript script;
  script.parse("1ms type \"hello\"\n4ms type \"world\"\n", "test.script");
  ScriptRunner runner(board, script, {&feed, nullptr, nullptr});
  const Time frame = uart.frameTime();
  board.advanceIdle(kMillisecond + 2 * frame + frame / 2);  // "he" arrived, "l" on the line

  const Snapshot saved = board.save();
  StateIo save(board.scheduler());
  save(feed);
  save(runner);

  // Each byte with the instant it could first be read.
  auto receive = [&] {
    std::string bytes;
    for (Time t = board.now(); t < 8 * kMillisecond; t += frame / 4) {
      board.advanceIdle(t);
      while (uart.read(kUfstat, 4) & 0x3F) bytes += fmt::format("{}@{} ", char(uart.read(kUrxh, 1)), t);
    }
    return bytes;
  };
  const std::string original = receive();
  ASSERT_NE(original.find("w@"), std::string::npos);

  board.restore(saved);
  StateIo restore(board.scheduler(), save.bytes());
  restore(feed);
  restore(runner);
  restore.finish();
  EXPECT_EQ(receive(), original);
}

}  // namespace
}  // namespace s3c2440
