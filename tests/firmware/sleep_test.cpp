// Sleep and wake-up end to end on the real image: the power-down entry puts
// the chip to sleep, board time runs on, a wake-up source (the RTC alarm, a
// button on EINT0) resets it, and the start-up code takes its wake-up path
// to the address saved in GSTATUS3. SDRAM survives only in self refresh.
#include <gtest/gtest.h>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr std::uint32_t kClkconSleep = ClockPower::kSleep.mask();
constexpr std::uint32_t kMarkerAddress = 0x31000000;
constexpr std::uint32_t kMarker = 0x600DCAFE;

class Sleep : public FirmwareTest {
 protected:
  void SetUp() override {
    bootToMain();
    resume_ = symbol("__ENTRY") + 0x14;  // the reserved vector: a branch to itself in flash
    write32(kMarkerAddress, kMarker);
    board().gpio().write(board().gpio().registerNamed("GSTATUS3").offset, 4, resume_);
  }

  // The clock at 11:55:30; the alarm `seconds` later, enabled.
  void setAlarmIn(int seconds) {
    call("SetRTCtime", {0x08, 0x0A, 0x1E, 0x04, 0x0B, 0x55, 0x30});
    setAt_ = board().rtc().nextSecond() - kSecond;  // the second restarts with the BCDSEC write
    call("SetRTCalm", {0x08, 0x0A, 0x1E, 0x0B, 0x55, static_cast<std::uint32_t>(0x30 + seconds)});
    call("OpenAlarm");
  }

  // Runs `code` (the power-down entry, or a guest) with r0 = CLKCON | SLEEP
  // until the wake-up path arrives at the resume address.
  void sleepThroughAndResume(std::uint32_t code) {
    cpu().setCpsr(cpu().cpsr() | kCpsrI | kCpsrF);
    cpu().setReg(0, board().clocks().clkcon() | kClkconSleep);
    cpu().setReg(14, kSentinel);
    cpu().setPc(code);
    runTo(resume_, 200'000'000);
  }

  void expectWokenBy(const std::string& source, Time at, bool sdramKept) {
    ASSERT_EQ(board().sleep().intervals().size(), 1u);
    const SleepInterval& s = board().sleep().intervals()[0];
    EXPECT_EQ(s.wokenBy, source);
    EXPECT_EQ(s.end, at);
    EXPECT_LE(s.start, at);
    EXPECT_EQ(s.sdramKept, sdramKept);
    EXPECT_FALSE(board().sleep().asleep());
    EXPECT_NE(board().gpio().gstatus2() & Gpio::kWakeupReset.mask(), 0u);
    EXPECT_EQ(board().gpio().gstatus3(), resume_) << "GSTATUS3 kept through sleep";
    EXPECT_EQ(cpu().cpsr() & 0xFF, 0xD3u) << "resumed as after reset: Supervisor, IRQ and FIQ off";
  }

  std::uint32_t resume_ = 0;
  Time setAt_ = 0;
};

// The alarm two seconds after the clock is set: the chip sleeps until that
// second, the RTC counting on, and wakes with SDRAM kept (the power-down
// entry puts it in self refresh) and INT_RTC pending.
TEST_F(Sleep, RtcAlarmWakesThePowerDownEntryAndStartUpResumesAtGstatus3) {
  setAlarmIn(2);
  sleepThroughAndResume(symbol("__ENTRY") + 0x20);
  expectWokenBy("RTC alarm", setAt_ + 2 * kSecond, true);
  EXPECT_EQ(read32(kMarkerAddress), kMarker);
  EXPECT_EQ(board().rtc().calendar().sec, 0x32) << "the calendar counted through sleep";
  EXPECT_NE(board().intc().srcpnd() & (1u << kIntRtc), 0u) << "the wake-up source stays pending";
  EXPECT_FALSE(board().diagnostics().contains("abort"));
}

// A button on GPF0 given to EINT0, falling edge: pressed 1.5 s into sleep.
// Nothing else can wake the chip (the alarm is off).
TEST_F(Sleep, ButtonOnEint0WakesThePowerDownEntry) {
  board().gpio().write(0x50, 4, (board().gpio().read(0x50, 4) & ~3u) | 2u);  // GPFCON: GPF0 is EINT0
  board().gpio().write(0x88, 4, Gpio::kFallingEdge);                           // EXTINT0
  const Time pressAt = board().now() + 1500 * kMillisecond;
  Event press("press", [this](Time) { board().gpio().setInputLevel('F', 0, false); });
  Event release("release", [this](Time) { board().gpio().setInputLevel('F', 0, true); });
  board().scheduler().schedule(press, pressAt);
  board().scheduler().schedule(release, pressAt + 100 * kMillisecond);
  sleepThroughAndResume(symbol("__ENTRY") + 0x20);
  expectWokenBy("EINT0 line", pressAt, true);
  EXPECT_EQ(read32(kMarkerAddress), kMarker);
}

// Only EINT0-15 wake the chip: a press on EINT16 (GPG8) during sleep does
// nothing, and the alarm two seconds on wakes it.
TEST_F(Sleep, Eint16IsNoWakeUpSource) {
  board().gpio().write(0x60, 4, (board().gpio().read(0x60, 4) & ~(3u << 16)) | (2u << 16));  // GPG8: EINT16
  board().gpio().write(0x90, 4, Gpio::kFallingEdge);                                           // EXTINT2
  setAlarmIn(2);
  Event press("press", [this](Time) { board().gpio().setInputLevel('G', 8, false); });
  board().scheduler().schedule(press, board().now() + 500 * kMillisecond);
  sleepThroughAndResume(symbol("__ENTRY") + 0x20);
  expectWokenBy("RTC alarm", setAt_ + 2 * kSecond, true);
}

// EINT0 in low-level mode with its button already held down: the chip
// wakes the instant it goes to sleep.
TEST_F(Sleep, AWakeUpLevelAlreadyThereWakesAtOnce) {
  board().gpio().write(0x50, 4, (board().gpio().read(0x50, 4) & ~3u) | 2u);  // GPF0: EINT0
  board().gpio().write(0x88, 4, Gpio::kLowLevel);
  board().gpio().setInputLevel('F', 0, false);
  sleepThroughAndResume(symbol("__ENTRY") + 0x20);
  ASSERT_EQ(board().sleep().intervals().size(), 1u);
  expectWokenBy("EINT0 line", board().sleep().intervals()[0].start, true);
}

// A guest in SRAM that writes CLKCON's sleep bit with SDRAM in auto refresh:
// after the wake-up SDRAM holds the lost-contents pattern, not the marker.
TEST_F(Sleep, SleepWithoutSelfRefreshLosesSdram) {
  const std::uint32_t guest = Board::kSramBase + 0x400;
  const std::uint32_t code[] = {
      0xE59F1004,  // ldr r1, [pc, #4]   CLKCON
      0xE5810000,  // str r0, [r1]       sleep
      0xEAFFFFFE,  // b .
      0x4C00000C,  // CLKCON
  };
  board().writeMemory(guest, code, sizeof code);
  setAlarmIn(1);
  sleepThroughAndResume(guest);
  expectWokenBy("RTC alarm", setAt_ + kSecond, false);
  EXPECT_EQ(read32(kMarkerAddress), SleepControl::kLostSdramPattern);
}

// Asleep with no wake-up source set up, the core is halted for good.
TEST_F(Sleep, SleepWithNoWakeUpSourceIsAHalt) {
  cpu().setReg(0, board().clocks().clkcon() | kClkconSleep);
  cpu().setPc(symbol("__ENTRY") + 0x20);
  RunLimits limits;
  limits.exitOnHalt = true;
  limits.instructions = 1'000'000;
  const Stop stop = board().run(limits);
  EXPECT_EQ(stop.reason, StopReason::Halted) << stop.message;
  EXPECT_TRUE(board().sleep().asleep());
}

}  // namespace
}  // namespace s3c2440::testing
