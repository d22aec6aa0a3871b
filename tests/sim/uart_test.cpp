#include "peripherals/uart.h"

#include <gtest/gtest.h>

#include <memory>

#include "registers.h"

namespace s3c2440 {
namespace {

constexpr std::uint32_t kRxReady = Uart::kRxReady.mask(), kTxBufferEmpty = Uart::kTxBufferEmpty.mask(),
                        kTxEmpty = Uart::kTxEmpty.mask();
constexpr std::uint32_t kUconPolling = 0x245;  // what the console set-up writes

// MPLLCON values from the clock tree's worked examples (Fin 12 MHz).
constexpr std::uint32_t kMpll405MHz = (127u << 12) | (2u << 4) | 1u;
constexpr std::uint32_t kClkdivnPclk101_25MHz = 4;  // HCLK = PCLK = FCLK/4
constexpr std::uint32_t kClkdivnPclk135MHz = 6;     // HCLK = PCLK = FCLK/3

class UartTest : public ::testing::Test {
 protected:
  UartTest() {
    diagnostics.setEcho(false);
    for (int n = 0; n < Uart::kChannels; ++n) {
      uarts[n] = std::make_unique<Uart>(n, scheduler, diagnostics, clocks, intc);
      wires[n] = std::make_unique<WireRecorder>(*uarts[n]);
    }
  }
  const WireRecorder& wire(const Uart& u) const { return *wires[u.channel()]; }

  void setPclk(std::uint32_t mpllcon, std::uint32_t clkdivn) {
    writeRegister(clocks, "MPLLCON", mpllcon);
    writeRegister(clocks, "CLKDIVN", clkdivn);
  }
  // 8N1, polling, as the firmware's console set-up leaves a channel.
  Uart& open(int n, std::uint32_t ubrdiv) {
    Uart& u = *uarts[n];
    writeRegister(u, "ULCON", 3);
    writeRegister(u, "UCON", kUconPolling);
    writeRegister(u, "UBRDIV", ubrdiv);
    return u;
  }
  std::uint32_t status(Uart& u) { return readRegister(u, "UTRSTAT"); }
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
  std::unique_ptr<WireRecorder> wires[Uart::kChannels];
};

TEST_F(UartTest, RegistersStartAtTheirResetValues) {
  struct Case { const char* name; std::uint32_t value; };
  for (const Case c : {Case{"ULCON", 0}, {"UCON", 0}, {"UFCON", 0}, {"UMCON", 0}, {"UTRSTAT", 0x6},
                       {"UERSTAT", 0}, {"UFSTAT", 0}, {"UMSTAT", 0}, {"UBRDIV", 0}}) {
    EXPECT_EQ(readRegister(*uarts[0], c.name), c.value) << c.name;
  }
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(UartTest, ByteEndsExactlyOneFrameAfterTheWrite) {
  setPclk(kMpll405MHz, kClkdivnPclk101_25MHz);
  Uart& u = open(0, 52);
  std::vector<std::pair<std::uint8_t, Time>> heard;
  u.addTransmitListener([&](std::uint8_t b, Time t) { heard.emplace_back(b, t); });

  const Time start = 3 * kMicrosecond + 7;
  scheduler.advanceTo(start);
  writeRegister(u, "UTXH", 'A');
  const Time end = start + u.frameTime();
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), kTxBufferEmpty);  // in the shifter at once

  scheduler.advanceTo(end - 1);
  EXPECT_EQ(status(u) & kTxEmpty, 0u);
  EXPECT_TRUE(wire(u).empty());
  EXPECT_TRUE(heard.empty());

  scheduler.advanceTo(end);
  EXPECT_EQ(status(u) & kTxEmpty, kTxEmpty);
  ASSERT_EQ(wire(u).size(), 1u);
  EXPECT_EQ(wire(u)[0].value, 'A');
  EXPECT_EQ(wire(u)[0].end, end);
  EXPECT_EQ(heard, (std::vector<std::pair<std::uint8_t, Time>>{{'A', end}}));
  EXPECT_EQ(wire(u).text(), "A");
}

// However long the board runs, a bounded record holds its last bytes only.
TEST_F(UartTest, BoundedRecordKeepsTheLastBytesAndCountsThemAll) {
  Uart& u = open(0, 0);
  WireRecorder lastTwo{u, 2};
  for (char c : {'x', 'y', 'z'}) {
    writeRegister(u, "UTXH", c);
    scheduler.advanceTo(scheduler.now() + u.frameTime());
  }
  EXPECT_EQ(lastTwo.text(), "yz");
  EXPECT_EQ(lastTwo.total(), 3u);
  EXPECT_EQ(lastTwo.dropped(), 1u);
  EXPECT_EQ(lastTwo.front().end, wire(u)[1].end);
  EXPECT_EQ(wire(u).text(), "xyz");
  EXPECT_EQ(u.bytesSent(), 3u);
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
    writeRegister(u, "UTXH", 'x');
    scheduler.advanceTo(start + c.frame);
    ASSERT_FALSE(wire(u).empty());
    EXPECT_EQ(wire(u).back().end, start + c.frame) << "UBRDIV " << c.ubrdiv;
  }
}

TEST_F(UartTest, SecondByteWaitsInTheHoldingRegister) {
  Uart& u = open(0, 52);  // PCLK 12 MHz
  const Time frame = u.frameTime();
  writeRegister(u, "UTXH", 'a');
  writeRegister(u, "UTXH", 'b');
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), 0u);
  writeRegister(u, "UBRDIV", 0);  // applies from the next byte to enter the shifter: 'b'
  const Time fastFrame = u.frameTime();

  scheduler.advanceTo(frame - 1);
  EXPECT_EQ(status(u) & kTxBufferEmpty, 0u);
  scheduler.advanceTo(frame);
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), kTxBufferEmpty);

  scheduler.advanceTo(frame + fastFrame - 1);
  EXPECT_EQ(status(u) & kTxEmpty, 0u);
  scheduler.advanceTo(frame + fastFrame);
  EXPECT_EQ(status(u) & kTxEmpty, kTxEmpty);
  ASSERT_EQ(wire(u).size(), 2u);
  EXPECT_EQ(wire(u)[0].end, frame);
  EXPECT_EQ(wire(u)[1].end, frame + fastFrame);
  EXPECT_EQ(wire(u).text(), "ab");
}

TEST_F(UartTest, PclkChangeMidFrameAppliesToTheNextFrame) {
  Uart& u = open(2, 72);  // PCLK 12 MHz
  const Time slow = u.frameTime();
  writeRegister(u, "UTXH", '1');
  writeRegister(u, "UTXH", '2');
  setPclk(kMpll405MHz, kClkdivnPclk135MHz);
  const Time fast = u.frameTime();
  ASSERT_LT(fast, slow);
  scheduler.advanceTo(slow + fast);
  ASSERT_EQ(wire(u).size(), 2u);
  EXPECT_EQ(wire(u)[0].end, slow);
  EXPECT_EQ(wire(u)[1].end, slow + fast);
}

TEST_F(UartTest, WriteWhileHoldingRegisterIsFullIsReportedAndDropped) {
  Uart& u = open(0, 0);
  for (char c : {'1', '2', '3'}) writeRegister(u, "UTXH", c);
  EXPECT_TRUE(reported(Severity::GuestError, "transmit overrun"));
  EXPECT_TRUE(diagnostics.contains("0x33 dropped"));
  scheduler.advanceTo(kMillisecond);
  EXPECT_EQ(wire(u).text(), "12");
}

TEST_F(UartTest, TransmitterOffHoldsTheByteUntilUconEnablesIt) {
  Uart& u = *uarts[1];  // UCON still 0 from reset: transmit mode 00
  writeRegister(u, "UTXH", 'z');
  EXPECT_TRUE(reported(Severity::GuestError, "transmitter is off"));
  scheduler.advanceTo(kMillisecond);
  EXPECT_TRUE(wire(u).empty());
  EXPECT_EQ(status(u) & kTxBufferEmpty, 0u);

  writeRegister(u, "UCON", kUconPolling);
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), kTxBufferEmpty);
  scheduler.advanceTo(kMillisecond + u.frameTime());
  ASSERT_EQ(wire(u).size(), 1u);
  EXPECT_EQ(wire(u)[0].end, kMillisecond + u.frameTime());
}

TEST_F(UartTest, ReceivedByteIsHeldUntilUrxhIsRead) {
  Uart& u = open(1, 72);
  EXPECT_EQ(status(u) & kRxReady, 0u);
  u.receive(0x5A);
  EXPECT_EQ(status(u) & kRxReady, kRxReady);
  EXPECT_EQ(readRegister(u, "URXH"), 0x5Au);
  EXPECT_EQ(status(u) & kRxReady, 0u);
  EXPECT_EQ(readRegister(u, "UERSTAT"), 0u);
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(UartTest, ByteArrivingWhileOneIsUnreadIsAnOverrun) {
  Uart& u = open(0, 52);
  u.receive('o');
  u.receive('n');
  EXPECT_EQ(u.receiveOverruns(), 1u);
  EXPECT_TRUE(reported(Severity::GuestError, "receive overrun: byte 0x6e lost"));
  EXPECT_EQ(readRegister(u, "UERSTAT"), 1u);  // overrun error
  EXPECT_EQ(readRegister(u, "UERSTAT"), 0u);  // cleared by the read
  EXPECT_EQ(readRegister(u, "URXH"), std::uint32_t{'o'});
  EXPECT_EQ(status(u) & kRxReady, 0u);

  u.receive('k');  // room again
  EXPECT_EQ(readRegister(u, "URXH"), std::uint32_t{'k'});
  EXPECT_EQ(u.receiveOverruns(), 1u);
}

// Keys typed at a guest that never reads: the first loss is reported, the
// rest only counted; once the guest reads, the next loss is news again.
TEST_F(UartTest, OverrunsUntilTheGuestReadsAreOneReport) {
  Uart& u = open(0, 52);
  for (const char c : std::string("abcdef")) u.receive(static_cast<std::uint8_t>(c));
  EXPECT_EQ(u.receiveOverruns(), 5u);
  EXPECT_EQ(u.overrunsUnread(), 5u);
  std::size_t reports = 0;
  for (const auto& d : diagnostics.all()) reports += d.text.find("receive overrun") != std::string::npos;
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(readRegister(u, "URXH"), std::uint32_t{'a'});
  EXPECT_EQ(u.overrunsUnread(), 0u);
  u.receive('g');
  u.receive('h');
  EXPECT_TRUE(reported(Severity::GuestError, "receive overrun: byte 0x68 lost"));
  EXPECT_EQ(u.receiveOverruns(), 6u);
}

TEST_F(UartTest, ReceiverOffLosesTheByteAndSaysSo) {
  Uart& u = *uarts[0];
  u.receive('q');
  EXPECT_EQ(status(u) & kRxReady, 0u);
  EXPECT_TRUE(reported(Severity::GuestError, "receiver off"));
}

TEST_F(UartTest, InterruptRequestsGoToTheChannelsSubSources) {
  auto requests = [&](int n) { return (intc.subsrcpnd() >> (kSubRxd0 + 3 * n)) & 7; };  // RXD, TXD, ERR
  for (int n = 0; n < Uart::kChannels; ++n) {
    Uart& u = open(n, 0);
    writeRegister(u, "UTXH", 't');  // holding register empties at once
    EXPECT_EQ(requests(n), 2u) << "channel " << n;
    u.receive('r');
    u.receive('r');  // overrun; UCON bit 6 enables the error request
    EXPECT_EQ(requests(n), 7u) << "channel " << n;
  }
  // Transmit and receive off (UCON 0 after reset): no request, whatever happens.
  uarts[0]->reset(ResetCause::PowerOn);
  writeRegister(intc, "SUBSRCPND", 0x7FFF);
  writeRegister(*uarts[0], "UTXH", 't');
  uarts[0]->receive('r');
  EXPECT_EQ(requests(0), 0u);
}

// UCON with receive and transmit in interrupt mode and the given interrupt
// types (bits 8 and 9) and receive time-out (bit 7).
constexpr std::uint32_t ucon(bool rxLevel, bool txLevel, bool rxTimeout = false) {
  return Uart::kReceiveMode.set(0, 1) | Uart::kTransmitMode.set(0, 1) | Uart::kRxErrorInterrupt.mask() |
         Uart::kRxInterruptType.set(0, rxLevel) | Uart::kTxInterruptType.set(0, txLevel) |
         Uart::kRxTimeout.set(0, rxTimeout);
}
// UFCON with the FIFOs on at the given trigger-level fields.
constexpr std::uint32_t fifos(std::uint32_t rxTrigger, std::uint32_t txTrigger) {
  return Uart::kFifoEnable.mask() | Uart::kRxTrigger.set(0, rxTrigger) | Uart::kTxTrigger.set(0, txTrigger);
}

// After the request is cleared in the interrupt controller, a level-type
// request is there again while its condition lasts; a pulse is not.
struct RequestTypeCase {
  const char* what;
  std::uint32_t ufcon;
  bool level;
  bool receive;  // the receive request (else the transmit one)
};

TEST_F(UartTest, LevelRequestsComeBackWhileTheirConditionLastsAndPulsesDoNot) {
  const RequestTypeCase cases[] = {
      {"holding register received a byte, pulse", 0, false, true},
      {"holding register received a byte, level", 0, true, true},
      {"holding register empty, pulse", 0, false, false},
      {"holding register empty, level", 0, true, false},
      {"Rx FIFO at its trigger, level", fifos(0, 0), true, true},
      {"Tx FIFO at its trigger, level", fifos(0, 2), true, false},
  };
  for (const RequestTypeCase& c : cases) {
    Uart& u = *uarts[0];
    u.reset(ResetCause::PowerOn);
    writeRegister(u, "UFCON", c.ufcon);
    writeRegister(u, "UCON", ucon(c.receive && c.level, !c.receive && c.level));
    const std::uint32_t bit = 1u << (c.receive ? kSubRxd0 : kSubTxd0);
    if (c.receive)
      u.receive('k');
    else
      writeRegister(u, "UTXH", 'k');  // straight into the shifter: the buffer is empty again
    EXPECT_EQ(intc.subsrcpnd() & bit, bit) << c.what;
    writeRegister(intc, "SUBSRCPND", bit);
    EXPECT_EQ(intc.subsrcpnd() & bit, c.level ? bit : 0u) << c.what;
    // Once the condition is over, a cleared request stays cleared.
    if (c.receive)
      readRegister(u, "URXH");
    else
      for (int i = 0; i < 50; ++i) writeRegister(u, "UTXH", 'f');
    writeRegister(intc, "SUBSRCPND", bit);
    EXPECT_EQ(intc.subsrcpnd() & bit, 0u) << c.what;
  }
}

// 64-byte FIFOs: counts and full bits in UFSTAT, the receive request at the
// trigger level, the transmit request when the Tx FIFO drains to its level,
// and overruns on both sides.
TEST_F(UartTest, FifosHoldSixtyFourBytesAndRequestAtTheirTriggerLevels) {
  Uart& u = open(0, 0);
  writeRegister(u, "UCON", ucon(false, false));
  writeRegister(u, "UFCON", fifos(1, 1));  // Rx request at 8 bytes, Tx request at 16 or fewer
  writeRegister(intc, "SUBSRCPND", 0x7FFF);
  for (int i = 0; i < 7; ++i) u.receive(static_cast<std::uint8_t>('a' + i));
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubRxd0), 0u) << "7 bytes: below the trigger";
  u.receive('h');
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubRxd0), 1u << kSubRxd0) << "the 8th byte reaches it";
  for (int i = 8; i < 64; ++i) u.receive('.');
  const std::uint32_t full = readRegister(u, "UFSTAT");
  EXPECT_EQ(Uart::kRxFifoCount.get(full), 0u);
  EXPECT_EQ(Uart::kRxFifoFull.get(full), 1u);
  u.receive('!');
  EXPECT_EQ(u.receiveOverruns(), 1u);
  EXPECT_EQ(readRegister(u, "UERSTAT"), Uart::kOverrunError.mask());
  EXPECT_EQ(readRegister(u, "URXH"), std::uint32_t{'a'}) << "oldest first; the 65th byte was lost";
  EXPECT_EQ(Uart::kRxFifoCount.get(readRegister(u, "UFSTAT")), 63u);

  // 65 bytes written at once: one goes straight to the shifter, 64 fill the FIFO, one too many.
  for (int i = 0; i < 66; ++i) writeRegister(u, "UTXH", static_cast<std::uint8_t>(i));
  EXPECT_TRUE(reported(Severity::GuestError, "while the Tx FIFO is full"));
  EXPECT_EQ(Uart::kTxFifoFull.get(readRegister(u, "UFSTAT")), 1u);
  EXPECT_EQ(status(u) & (kTxBufferEmpty | kTxEmpty), 0u);
  writeRegister(intc, "SUBSRCPND", 0x7FFF);
  // Frame k ends at k frame times; at the end of frame 48 the 49th byte
  // enters the shifter and 16 are left: the transmit request.
  const Time frame = u.frameTime();
  scheduler.advanceTo(48 * frame - 1);
  EXPECT_EQ(Uart::kTxFifoCount.get(readRegister(u, "UFSTAT")), 17u);
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubTxd0), 0u);
  scheduler.advanceTo(48 * frame);
  EXPECT_EQ(Uart::kTxFifoCount.get(readRegister(u, "UFSTAT")), 16u);
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubTxd0), 1u << kSubTxd0);
  scheduler.advanceTo(65 * frame);
  EXPECT_EQ(wire(u).size(), 65u);
  EXPECT_EQ(wire(u).back().value, 64u) << "bytes leave in order, the dropped one never";
  EXPECT_EQ(status(u) & kTxEmpty, kTxEmpty);
}

TEST_F(UartTest, FifoResetBitsEmptyTheirFifoAndClearThemselves) {
  Uart& u = open(0, 0);
  writeRegister(u, "UFCON", fifos(0, 0));
  u.receive('1');
  u.receive('2');
  for (char c : {'a', 'b', 'c'}) writeRegister(u, "UTXH", c);  // 'a' in the shifter, two in the FIFO
  writeRegister(u, "UFCON", fifos(0, 0) | Uart::kRxFifoReset.mask() | Uart::kTxFifoReset.mask());
  EXPECT_EQ(readRegister(u, "UFCON"), fifos(0, 0));
  EXPECT_EQ(readRegister(u, "UFSTAT"), 0u);
  EXPECT_EQ(status(u) & kRxReady, 0u);
  scheduler.advanceTo(10 * u.frameTime());
  EXPECT_EQ(wire(u).text(), "a") << "the shifter finishes its frame";
}

// The time-out: 3 frame times after the last byte received or read, a
// receive request for what waits below the trigger level.
TEST_F(UartTest, ReceiveTimeOutRequestsThreeFramesAfterTheLastByte) {
  Uart& u = open(0, 0);
  writeRegister(u, "UCON", ucon(false, false, true));
  writeRegister(u, "UFCON", fifos(1, 0));  // trigger 8: three bytes never reach it
  const Time frame = u.frameTime();
  writeRegister(intc, "SUBSRCPND", 0x7FFF);
  for (int i = 1; i <= 3; ++i) {
    scheduler.advanceTo(i * frame);
    u.receive('t');
  }
  scheduler.advanceTo(6 * frame - 1);
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubRxd0), 0u);
  scheduler.advanceTo(6 * frame);
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubRxd0), 1u << kSubRxd0);

  writeRegister(intc, "SUBSRCPND", 1u << kSubRxd0);
  readRegister(u, "URXH");  // two left: the time-out starts again from the read
  scheduler.advanceTo(9 * frame - 1);
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubRxd0), 0u);
  scheduler.advanceTo(9 * frame);
  EXPECT_EQ(intc.subsrcpnd() & (1u << kSubRxd0), 1u << kSubRxd0);
  readRegister(u, "URXH");
  readRegister(u, "URXH");
  EXPECT_EQ(scheduler.nextDue(), kNever) << "an empty FIFO has nothing to time out";
}

// Loop-back: each frame reaches the channel's own receiver at the instant
// its stop bit ends, and nothing goes on the wire.
TEST_F(UartTest, LoopBackReceivesWhatItSendsAtTheEndOfTheFrame) {
  Uart& u = open(1, 10);
  writeRegister(u, "UCON", kUconPolling | Uart::kLoopBack.mask());
  writeRegister(u, "UTXH", 'L');
  const Time end = u.frameTime();
  scheduler.advanceTo(end - 1);
  EXPECT_EQ(status(u) & kRxReady, 0u);
  scheduler.advanceTo(end);
  EXPECT_EQ(status(u) & (kRxReady | kTxEmpty), kRxReady | kTxEmpty);
  EXPECT_EQ(readRegister(u, "URXH"), std::uint32_t{'L'});
  EXPECT_TRUE(wire(u).empty());
  EXPECT_EQ(u.bytesSent(), 0u);
  u.receive('x');
  EXPECT_TRUE(reported(Severity::GuestError, "in loop-back mode"));
  EXPECT_EQ(status(u) & kRxReady, 0u);
}

TEST_F(UartTest, UmconExistsOnChannelsZeroAndOneOnly) {
  const std::uint32_t umcon = uarts[0]->registerNamed("UMCON").offset;
  EXPECT_NE(uarts[1]->findRegister(umcon), nullptr);
  EXPECT_EQ(uarts[2]->findRegister(umcon), nullptr);
  EXPECT_EQ(uarts[2]->findRegister("UMCON"), nullptr);
  uarts[2]->write(umcon, 4, 0);
  EXPECT_TRUE(reported(Severity::GuestError, "0x5000800c, where UART2 has no register"));
  writeRegister(*uarts[1], "UMCON", 0x10);
  EXPECT_EQ(readRegister(*uarts[1], "UMCON"), 0x10u);
}

TEST_F(UartTest, MisuseOfOneWayRegistersIsReported) {
  Uart& u = open(0, 0);
  writeRegister(u, "UTRSTAT", 0);
  EXPECT_TRUE(reported(Severity::GuestError, "UTRSTAT, which is read-only"));
  EXPECT_EQ(status(u), 0x6u);
  EXPECT_EQ(readRegister(u, "UTXH"), 0u);
  EXPECT_TRUE(reported(Severity::GuestError, "UTXH, which is write-only"));
  EXPECT_EQ(readRegister(u, "URXH"), 0u);
  EXPECT_TRUE(reported(Severity::GuestError, "URXH with no byte received"));
}

TEST_F(UartTest, SettingsThatAreNotModelledAreReported) {
  struct Case { const char* name; std::uint32_t value; const char* says; };
  const Case cases[] = {
      {"ULCON", 0x43, "infrared mode is not modelled"},
      {"ULCON", 0x2B, "only 8 data bits"},
      {"UCON", 0x255, "sending a break is not modelled"},
      {"UCON", 0x645, "only PCLK is modelled"},
      {"UCON", 0x249, "DMA transfer modes"},
      {"UMCON", 0x10, "automatic flow control"},
  };
  for (const Case& c : cases) {
    writeRegister(*uarts[0], c.name, c.value);
    EXPECT_TRUE(reported(Severity::Unimplemented, c.says)) << c.says;
  }
}

// UCON bits 11:10: 00 and 10 take PCLK (Linux's driver writes 0xb85), 01
// UEXTCLK and 11 FCLK/n are not modelled: no baud rate, frames still timed on PCLK.
TEST_F(UartTest, ClockSelectTakesPclkForBothEvenCodes) {
  struct Case { std::uint32_t ucon; std::uint64_t baud; bool reported; };
  const Case cases[] = {{0x045, 750'000, false}, {0xb85, 750'000, false}, {0x445, 0, true}, {0xc45, 0, true}};
  for (const Case& c : cases) {
    Uart& u = open(0, 0);
    const Time frame = u.frameTime();
    const std::size_t seen = diagnostics.all().size();
    writeRegister(u, "UCON", c.ucon);
    EXPECT_EQ(u.baudRate(), c.baud) << std::hex << c.ucon;
    EXPECT_EQ(diagnostics.all().size() > seen &&
                  diagnostics.all().back().text.find("only PCLK") != std::string::npos,
              c.reported)
        << std::hex << c.ucon;
    EXPECT_EQ(u.frameTime(), frame) << std::hex << c.ucon;
    const std::size_t before = wire(u).size();
    const Time start = scheduler.now();
    writeRegister(u, "UTXH", '!');
    scheduler.advanceTo(start + frame);
    EXPECT_EQ(wire(u).size(), before + 1) << std::hex << c.ucon;
  }
}

}  // namespace
}  // namespace s3c2440
