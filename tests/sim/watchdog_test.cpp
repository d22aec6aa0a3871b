#include "peripherals/watchdog.h"

#include <gtest/gtest.h>

#include "registers.h"

namespace s3c2440 {
namespace {

constexpr Time us = kMicrosecond;

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    diagnostics.setEcho(false);
    wdt.setResetListener([this] {
      resets.push_back(scheduler.now());
      wdt.reset(ResetCause::Watchdog);  // as the board does
    });
  }
  std::uint32_t rd(std::string_view name) { return readRegister(wdt, name); }
  void wr(std::string_view name, std::uint32_t value) { writeRegister(wdt, name, value); }
  std::uint16_t countAt(Time t) {
    scheduler.advanceTo(t);
    return wdt.count();
  }
  // Stopped, reset and interrupt off, counting down from `count`.
  void prepare(std::uint32_t count, std::uint32_t reload) {
    wr("WTCON", 0);
    wr("WTDAT", reload);
    wr("WTCNT", count);
  }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{diagnostics};
  InterruptController intc{diagnostics};
  Watchdog wdt{scheduler, diagnostics, clocks, intc};
  std::vector<Time> resets;
};

// From power-on: prescaler 128, division 16 at PCLK = Fin = 12 MHz is one
// count every 2064 cycles = 172 us, so 0x8000 counts end at 5.636096 s.
TEST_F(WatchdogTest, PowerOnWatchdogResetsTheBoardAfter0x8000Counts) {
  EXPECT_EQ(rd("WTCON"), 0x8021u);
  EXPECT_EQ(rd("WTDAT"), 0x8000u);
  EXPECT_EQ(rd("WTCNT"), 0x8000u);
  EXPECT_EQ(countAt(172 * us - 1), 0x8000);
  EXPECT_EQ(countAt(172 * us), 0x7FFF);

  const Time timeout = 0x8000 * 172 * us;
  EXPECT_EQ(timeout, 5'636'096 * us);
  EXPECT_EQ(countAt(timeout - 1), 1);
  EXPECT_TRUE(resets.empty());
  scheduler.advanceTo(timeout);
  EXPECT_EQ(resets, std::vector<Time>{timeout});
  EXPECT_TRUE(diagnostics.contains("watchdog time-out"));

  // The reset board starts counting again from the reset values.
  EXPECT_EQ(wdt.count(), 0x8000);
  scheduler.advanceTo(2 * timeout);
  EXPECT_EQ(resets, (std::vector<Time>{timeout, 2 * timeout}));
}

// Instant of decrement k after the counter is enabled, for several clocks,
// prescalers and divisions; checked one picosecond before and at the instant.
struct RateCase {
  const char* what;
  std::uint32_t mpllcon, clkdivn;  // mpllcon 0: PLL not written, PCLK from Fin
  std::uint32_t wtcon;
  std::uint64_t k;
  Time at;  // after the enable
};

class WatchdogRate : public WatchdogTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(WatchdogRate, DecrementsAtExactInstants) {
  const auto& c = GetParam();
  if (c.mpllcon) writeRegister(clocks, "MPLLCON", c.mpllcon);
  writeRegister(clocks, "CLKDIVN", c.clkdivn);
  prepare(0xFFFF, 0xFFFF);
  const Time enabled = 3 * kMillisecond;  // the period starts at the enable, not at 0
  scheduler.advanceTo(enabled);
  wr("WTCON", c.wtcon);
  EXPECT_EQ(countAt(enabled + c.at - 1), 0xFFFF - (c.k - 1)) << c.what;
  EXPECT_EQ(countAt(enabled + c.at), 0xFFFF - c.k) << c.what;
  EXPECT_EQ(scheduler.nextDue(), kNever) << "nothing to schedule with reset and interrupt off";
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, WatchdogRate,
    ::testing::Values(
        // 16 cycles at 12 MHz: 1.333... us, rounded up to the picosecond
        RateCase{"12 MHz, prescaler 0, /16, first", 0, 0, 0x0020, 1, 1'333'334},
        RateCase{"12 MHz, prescaler 0, /16, third", 0, 0, 0x0020, 3, 4'000'000},
        RateCase{"12 MHz, prescaler 134, /32", 0, 0, 0x8628, 2, 720 * us},
        RateCase{"67.5 MHz, prescaler 134, /64", 0x7F021, 7, 0x8630, 1, 128 * us},
        RateCase{"67.5 MHz, prescaler 134, /64, last before zero", 0x7F021, 7, 0x8630, 65534,
                 65534 * 128 * us},
        RateCase{"101.25 MHz, prescaler 255, /128, first", 0x7F021, 4, 0xFF38, 1, 323'634'568},
        RateCase{"101.25 MHz, prescaler 255, /128, 81st", 0x7F021, 4, 0xFF38, 81,
                 26'214'400'000}));

// 16 PCLK cycles at 12 MHz last 1.333... us: the time-out comes at the first
// picosecond by which the cycles have passed, where the count shows it too.
TEST_F(WatchdogTest, TimeoutBetweenPicosecondsComesAtTheLaterOne) {
  prepare(2, 2);
  wr("WTCON", 0x0021);  // prescaler 0, /16, reset on
  scheduler.advanceTo(2'666'666);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(wdt.count(), 1);
  scheduler.advanceTo(2'666'667);
  EXPECT_EQ(resets, std::vector<Time>{2'666'667});
}

TEST_F(WatchdogTest, StopKeepsTheCountAndRestartBeginsAFreshPeriod) {
  prepare(0xFFFF, 0xFFFF);
  wr("WTCON", 0x8628);  // 360 us per count at 12 MHz
  EXPECT_EQ(countAt(10 * 360 * us + 50 * us), 0xFFFF - 10);
  wr("WTCON", 0x8608);
  EXPECT_EQ(countAt(kSecond), 0xFFFF - 10);
  EXPECT_EQ(rd("WTCNT"), 0xFFFFu - 10);

  wr("WTCON", 0x8628);
  EXPECT_EQ(countAt(kSecond + 360 * us - 1), 0xFFFF - 10);
  EXPECT_EQ(countAt(kSecond + 360 * us), 0xFFFF - 11);
}

TEST_F(WatchdogTest, WritingWtcntWhileRunningKeepsThePrescalerPhase) {
  prepare(0xFFFF, 0xFFFF);
  wr("WTCON", 0x8628);
  scheduler.advanceTo(500 * us);
  wr("WTCNT", 100);
  EXPECT_EQ(countAt(720 * us - 1), 100);
  EXPECT_EQ(countAt(720 * us), 99);
}

TEST_F(WatchdogTest, ZeroReloadsFromWtdatWhichIsNeverLoadedAtOnce) {
  prepare(3, 0xFFFF);
  wr("WTDAT", 0x10);
  EXPECT_EQ(rd("WTCNT"), 3u) << "writing WTDAT does not load WTCNT";
  wr("WTCON", 0x8628);  // 360 us per count, no reset, no interrupt
  EXPECT_EQ(countAt(2 * 360 * us), 1);
  EXPECT_EQ(countAt(3 * 360 * us - 1), 1);
  EXPECT_EQ(countAt(3 * 360 * us), 0x10) << "reaching 0 reloads at once";
  EXPECT_EQ(countAt(4 * 360 * us), 0x0F);
  EXPECT_EQ(countAt((3 + 16) * 360 * us - 1), 1);
  EXPECT_EQ(countAt((3 + 16) * 360 * us), 0x10);
  // Many cycles later the formula still holds, with nothing scheduled.
  EXPECT_EQ(countAt((3 + 16 * 1000 + 5) * 360 * us), 0x10 - 5);
  EXPECT_EQ(scheduler.nextDue(), kNever);
  EXPECT_TRUE(resets.empty());

  // A new WTDAT takes effect at the next reload.
  wr("WTDAT", 0x100);
  EXPECT_EQ(countAt((3 + 16 * 1001) * 360 * us), 0x100);
}

TEST_F(WatchdogTest, InterruptAtZeroRequestsTheWdtSubSource) {
  writeRegister(intc, "INTSUBMSK", 0x7FFF & ~(1u << kSubWdt));
  prepare(3, 0x10);
  wr("WTCON", 0x862C);  // interrupt on, reset off
  scheduler.advanceTo(3 * 360 * us - 1);
  EXPECT_EQ(readRegister(intc, "SUBSRCPND"), 0u);
  scheduler.advanceTo(3 * 360 * us);
  EXPECT_EQ(readRegister(intc, "SUBSRCPND"), 1u << kSubWdt);
  EXPECT_EQ(readRegister(intc, "SRCPND"), 1u << kIntWdtAc97);
  EXPECT_EQ(wdt.count(), 0x10);
  EXPECT_TRUE(resets.empty());

  writeRegister(intc, "SUBSRCPND", 1u << kSubWdt);
  writeRegister(intc, "SRCPND", 1u << kIntWdtAc97);
  EXPECT_EQ(scheduler.nextDue(), (3 + 16) * 360 * us);
  scheduler.advanceTo((3 + 16) * 360 * us);
  EXPECT_EQ(readRegister(intc, "SUBSRCPND"), 1u << kSubWdt);
}

TEST_F(WatchdogTest, TimeoutIsScheduledOnlyWhileResetOrInterruptIsOn) {
  prepare(5, 5);
  wr("WTCON", 0x8628);
  EXPECT_EQ(scheduler.nextDue(), kNever);
  scheduler.advanceTo(1000 * us);  // 2 counts done, 3 left
  wr("WTCON", 0x8629);
  EXPECT_EQ(scheduler.nextDue(), 5 * 360 * us);
  wr("WTCON", 0x8628);
  EXPECT_EQ(scheduler.nextDue(), kNever);
  wr("WTCON", 0x8609);  // reset on but stopped
  EXPECT_EQ(scheduler.nextDue(), kNever);
}

// A PCLK change counts on from the count at the change, at the new rate.
TEST_F(WatchdogTest, PclkChangeReanchorsTheCountAndMovesTheReset) {
  prepare(3, 0x8000);
  wr("WTCON", 0x8631);  // 720 us per count at 12 MHz, reset on
  EXPECT_EQ(scheduler.nextDue(), 3 * 720 * us);
  EXPECT_EQ(countAt(720 * us + 100 * us), 2);
  writeRegister(clocks, "CLKDIVN", 1);  // PCLK 6 MHz: 1440 us per count
  EXPECT_EQ(wdt.count(), 2);
  EXPECT_EQ(countAt(820 * us + 1440 * us - 1), 2);
  EXPECT_EQ(countAt(820 * us + 1440 * us), 1);
  EXPECT_TRUE(resets.empty());
  scheduler.advanceTo(820 * us + 2 * 1440 * us - 1);
  EXPECT_TRUE(resets.empty());
  scheduler.advanceTo(820 * us + 2 * 1440 * us);
  EXPECT_EQ(resets, std::vector<Time>{820 * us + 2 * 1440 * us});
}

TEST_F(WatchdogTest, ClockChangesThatLeavePclkAloneKeepThePhase) {
  prepare(0xFFFF, 0xFFFF);
  wr("WTCON", 0x8628);
  scheduler.advanceTo(200 * us);
  writeRegister(clocks, "UPLLCON", 0x38022);  // only UCLK changes
  EXPECT_EQ(countAt(360 * us), 0xFFFE);
}

TEST_F(WatchdogTest, ValuesWiderThan16BitsAreReported) {
  prepare(0, 0);
  wr("WTCNT", 0x1FFFF);
  EXPECT_TRUE(diagnostics.contains("write of 0x1ffff to WTCNT tries to change read-only bits 0x10000"));
  EXPECT_EQ(rd("WTCNT"), 0xFFFFu);
}

}  // namespace
}  // namespace s3c2440
