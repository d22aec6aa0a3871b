#include "peripherals/uart.h"

#include <gtest/gtest.h>

#include <memory>

namespace s3c2440 {
namespace {

constexpr std::uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0C,
                        kUtrstat = 0x10, kUerstat = 0x14, kUtxh = 0x20, kUrxh = 0x24,
                        kUbrdiv = 0x28;
constexpr std::uint32_t kRxReady = 1, kTxBufferEmpty = 2, kTxEmpty = 4;
constexpr std::uint32_t kUconPolling = 0x245;  // what the console set-up writes

// MPLLCON values from the clock tree's worked examples (Fin 12 MHz).
constexpr std::uint32_t kMpll405MHz = (127u << 12) | (2u << 4) | 1u;
constexpr std::uint32_t kClkdivnPclk101_25MHz = 4;  // HCLK = PCLK = FCLK/4
constexpr std::uint32_t kClkdivnPclk135MHz = 6;     // HCLK = PCLK = FCLK/3

class UartTest : public ::testing::Test {
 protected:
  UartTest() {
    diagnostics.setEcho(false);
    for (int n = 0; n < Uart::kChannels; ++n)
      uarts[n] = std::make_unique<Uart>(n, scheduler, diagnostics, clocks, intc);
  }

  void setPclk(std::uint32_t mpllcon, std::uint32_t clkdivn) {
    clocks.write(0x04, 4, mpllcon);
    clocks.write(0x14, 4, clkdivn);
  }
  // 8N1, polling, as the firmware's console set-up leaves a channel.
  Uart& open(int n, std::uint32_t ubrdiv) {
    Uart& u = *uarts[n];
    u.write(kUlcon, 4, 3);
    u.write(kUcon, 4, kUconPolling);
    u.write(kUbrdiv, 4, ubrdiv);
    return u;
  }
  std::uint32_t status(Uart& u) { return u.read(kUtrstat, 4); }
  bool reported(Severity severity, std::string_view fragment) const {
    for (const auto& d : diagnostics.all())
      if (d.severity == severity && d.text.find(fragment) != std::string::npos) return true;
    return false;
  }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{diagnostics};
  InterruptController intc{diagnostics};
  std::unique_ptr<Uart> uarts[Uart::kChannels];
};

TEST_F(UartTest, RegistersStartAtTheirResetValues) {
  struct Case { std::uint32_t offset; unsigned width; std::uint32_t value; };
  for (const Case c : {Case{kUlcon, 4, 0}, {kUcon, 4, 0}, {kUfcon, 4, 0}, {kUmcon, 4, 0},
                       {kUtrstat, 4, 0x6}, {kUerstat, 4, 0}, {0x18, 4, 0}, {0x1C, 4, 0},
                       {kUbrdiv, 4, 0}}) {
    EXPECT_EQ(uarts[0]->read(c.offset, c.width), c.value) << "offset " << c.offset;
  }
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(UartTest, ByteEndsExactlyOneFrameAfterTheWrite) {
  setPclk(kMpll405MHz, kClkdivnPclk101_25MHz);
  Uart& u = open(0, 52);
  std::vector<std::pair<std::uint8_t, Time>> heard;
  u.setTransmitListener([&](std::uint8_t b, Time t) { heard.emplace_back(b, t); });

  const Time start = 3 * kMicrosecond + 7;
  scheduler.advanceTo(start);
  u.write(kUtxh, 1, 'A');
  const Time end = start + u.frameTime();
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), kTxBufferEmpty);  // in the shifter at once

  scheduler.advanceTo(end - 1);
  EXPECT_EQ(status(u) & kTxEmpty, 0u);
  EXPECT_TRUE(u.wire().empty());
  EXPECT_TRUE(heard.empty());

  scheduler.advanceTo(end);
  EXPECT_EQ(status(u) & kTxEmpty, kTxEmpty);
  ASSERT_EQ(u.wire().size(), 1u);
  EXPECT_EQ(u.wire()[0].value, 'A');
  EXPECT_EQ(u.wire()[0].end, end);
  EXPECT_EQ(heard, (std::vector<std::pair<std::uint8_t, Time>>{{'A', end}}));
  EXPECT_EQ(u.wireText(), "A");
}

TEST_F(UartTest, FrameTimeFollowsPclkAndDivisor) {
  struct Case { std::uint32_t mpllcon, clkdivn, ubrdiv; Time frame; std::uint64_t baud; };
  const Case cases[] = {
      // straight from the 12 MHz crystal (first: the PLL is not yet written), fastest divisor
      {0, 0, 0, 13'333'333, 750'000},
      // 10 bits x 16 x 53 = 8480 PCLK cycles at 101.25 MHz = 83.753086419... us
      {kMpll405MHz, kClkdivnPclk101_25MHz, 52, 83'753'086, 119'398},
      // 10 x 16 x 73 = 11680 cycles at 135 MHz = 86.518518... us
      {kMpll405MHz, kClkdivnPclk135MHz, 72, 86'518'518, 115'582},
  };
  for (const Case& c : cases) {
    if (c.mpllcon) setPclk(c.mpllcon, c.clkdivn);
    Uart& u = open(1, c.ubrdiv);
    EXPECT_EQ(u.frameTime(), c.frame) << "UBRDIV " << c.ubrdiv;
    EXPECT_EQ(u.baudRate(), c.baud) << "UBRDIV " << c.ubrdiv;
    const Time start = scheduler.now();
    u.write(kUtxh, 1, 'x');
    scheduler.advanceTo(start + c.frame);
    ASSERT_FALSE(u.wire().empty());
    EXPECT_EQ(u.wire().back().end, start + c.frame) << "UBRDIV " << c.ubrdiv;
  }
}

TEST_F(UartTest, SecondByteWaitsInTheHoldingRegister) {
  Uart& u = open(0, 52);  // PCLK 12 MHz
  const Time frame = u.frameTime();
  u.write(kUtxh, 1, 'a');
  u.write(kUtxh, 1, 'b');
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), 0u);
  u.write(kUbrdiv, 4, 0);  // applies from the next byte to enter the shifter: 'b'
  const Time fastFrame = u.frameTime();

  scheduler.advanceTo(frame - 1);
  EXPECT_EQ(status(u) & kTxBufferEmpty, 0u);
  scheduler.advanceTo(frame);
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), kTxBufferEmpty);

  scheduler.advanceTo(frame + fastFrame - 1);
  EXPECT_EQ(status(u) & kTxEmpty, 0u);
  scheduler.advanceTo(frame + fastFrame);
  EXPECT_EQ(status(u) & kTxEmpty, kTxEmpty);
  ASSERT_EQ(u.wire().size(), 2u);
  EXPECT_EQ(u.wire()[0].end, frame);
  EXPECT_EQ(u.wire()[1].end, frame + fastFrame);
  EXPECT_EQ(u.wireText(), "ab");
}

TEST_F(UartTest, PclkChangeMidFrameAppliesToTheNextFrame) {
  Uart& u = open(2, 72);  // PCLK 12 MHz
  const Time slow = u.frameTime();
  u.write(kUtxh, 1, '1');
  u.write(kUtxh, 1, '2');
  setPclk(kMpll405MHz, kClkdivnPclk135MHz);
  const Time fast = u.frameTime();
  ASSERT_LT(fast, slow);
  scheduler.advanceTo(slow + fast);
  ASSERT_EQ(u.wire().size(), 2u);
  EXPECT_EQ(u.wire()[0].end, slow);
  EXPECT_EQ(u.wire()[1].end, slow + fast);
}

TEST_F(UartTest, WriteWhileHoldingRegisterIsFullIsReportedAndDropped) {
  Uart& u = open(0, 0);
  for (char c : {'1', '2', '3'}) u.write(kUtxh, 1, c);
  EXPECT_TRUE(reported(Severity::GuestError, "transmit overrun"));
  EXPECT_TRUE(diagnostics.contains("0x33 dropped"));
  scheduler.advanceTo(kMillisecond);
  EXPECT_EQ(u.wireText(), "12");
}

TEST_F(UartTest, TransmitterOffHoldsTheByteUntilUconEnablesIt) {
  Uart& u = *uarts[1];  // UCON still 0 from reset: transmit mode 00
  u.write(kUtxh, 1, 'z');
  EXPECT_TRUE(reported(Severity::GuestError, "transmitter is off"));
  scheduler.advanceTo(kMillisecond);
  EXPECT_TRUE(u.wire().empty());
  EXPECT_EQ(status(u) & kTxBufferEmpty, 0u);

  u.write(kUcon, 4, kUconPolling);
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), kTxBufferEmpty);
  scheduler.advanceTo(kMillisecond + u.frameTime());
  ASSERT_EQ(u.wire().size(), 1u);
  EXPECT_EQ(u.wire()[0].end, kMillisecond + u.frameTime());
}

TEST_F(UartTest, ReceivedByteIsHeldUntilUrxhIsRead) {
  Uart& u = open(1, 72);
  EXPECT_EQ(status(u) & kRxReady, 0u);
  u.receive(0x5A);
  EXPECT_EQ(status(u) & kRxReady, kRxReady);
  EXPECT_EQ(u.read(kUrxh, 1), 0x5Au);
  EXPECT_EQ(status(u) & kRxReady, 0u);
  EXPECT_EQ(u.read(kUerstat, 4), 0u);
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(UartTest, ByteArrivingWhileOneIsUnreadIsAnOverrun) {
  Uart& u = open(0, 52);
  u.receive('o');
  u.receive('n');
  EXPECT_EQ(u.receiveOverruns(), 1u);
  EXPECT_TRUE(reported(Severity::GuestError, "receive overrun: byte 0x6e lost"));
  EXPECT_EQ(u.read(kUerstat, 4), 1u);  // overrun error
  EXPECT_EQ(u.read(kUerstat, 4), 0u);  // cleared by the read
  EXPECT_EQ(u.read(kUrxh, 1), std::uint32_t{'o'});
  EXPECT_EQ(status(u) & kRxReady, 0u);

  u.receive('k');  // room again
  EXPECT_EQ(u.read(kUrxh, 1), std::uint32_t{'k'});
  EXPECT_EQ(u.receiveOverruns(), 1u);
}

TEST_F(UartTest, ReceiverOffLosesTheByteAndSaysSo) {
  Uart& u = *uarts[0];
  u.receive('q');
  EXPECT_EQ(status(u) & kRxReady, 0u);
  EXPECT_TRUE(reported(Severity::GuestError, "receiver off"));
}

TEST_F(UartTest, InterruptRequestsGoToTheChannelsSubSources) {
  for (int n = 0; n < Uart::kChannels; ++n) {
    intc.write(0x18, 4, 0x7FFF);  // clear SUBSRCPND
    Uart& u = open(n, 0);
    u.write(kUtxh, 1, 't');  // holding register empties at once
    EXPECT_EQ(intc.subsrcpnd(), 1u << (kSubTxd0 + 3 * n)) << "channel " << n;
    u.receive('r');
    u.receive('r');  // overrun; UCON bit 6 enables the error request
    EXPECT_EQ(intc.subsrcpnd(), 7u << (kSubRxd0 + 3 * n)) << "channel " << n;
  }
  // Transmit and receive off (UCON 0 after reset): no request, whatever happens.
  intc.write(0x18, 4, 0x7FFF);
  uarts[0]->reset();
  uarts[0]->write(kUtxh, 1, 't');
  uarts[0]->receive('r');
  EXPECT_EQ(intc.subsrcpnd(), 0u);
}

TEST_F(UartTest, UmconExistsOnChannelsZeroAndOneOnly) {
  EXPECT_NE(uarts[0]->findRegister(kUmcon), nullptr);
  EXPECT_NE(uarts[1]->findRegister(kUmcon), nullptr);
  EXPECT_EQ(uarts[2]->findRegister(kUmcon), nullptr);
  uarts[2]->write(kUmcon, 4, 0);
  EXPECT_TRUE(reported(Severity::GuestError, "0x5000800c, where uart2 has no register"));
  uarts[1]->write(kUmcon, 4, 0x10);
  EXPECT_EQ(uarts[1]->read(kUmcon, 4), 0x10u);
}

TEST_F(UartTest, MisuseOfOneWayRegistersIsReported) {
  Uart& u = open(0, 0);
  u.write(kUtrstat, 4, 0);
  EXPECT_TRUE(reported(Severity::GuestError, "UTRSTAT, which is read-only"));
  EXPECT_EQ(status(u), 0x6u);
  EXPECT_EQ(u.read(kUtxh, 1), 0u);
  EXPECT_TRUE(reported(Severity::GuestError, "UTXH, which is write-only"));
  EXPECT_EQ(u.read(kUrxh, 1), 0u);
  EXPECT_TRUE(reported(Severity::GuestError, "URXH with no byte received"));
}

TEST_F(UartTest, SettingsThatAreNotModelledAreReported) {
  struct Case { std::uint32_t offset, value; const char* says; };
  const Case cases[] = {
      {kUfcon, 0x1, "FIFO mode is not modelled"},
      {kUlcon, 0x43, "infrared mode is not modelled"},
      {kUlcon, 0x2B, "only 8 data bits"},
      {kUcon, 0x265, "loop-back mode is not modelled"},
      {kUcon, 0x255, "sending a break is not modelled"},
      {kUcon, 0x645, "only PCLK is modelled"},
      {kUcon, 0x249, "DMA transfer modes"},
      {kUmcon, 0x10, "automatic flow control"},
  };
  for (const Case& c : cases) {
    uarts[0]->write(c.offset, 4, c.value);
    EXPECT_TRUE(reported(Severity::Unimplemented, c.says)) << c.says;
  }
}

TEST_F(UartTest, ClockOtherThanPclkHasNoBaudRateButFramesStillLeave) {
  Uart& u = open(0, 0);
  const Time frame = u.frameTime();
  u.write(kUcon, 4, 0xC45);  // bits 11:10 = 11, FCLK/n
  EXPECT_EQ(u.baudRate(), 0u);
  EXPECT_EQ(u.frameTime(), frame);  // timed on PCLK
  u.write(kUtxh, 1, '!');
  scheduler.advanceTo(frame);
  EXPECT_EQ(u.wireText(), "!");
}

}  // namespace
}  // namespace s3c2440
