#include "peripherals/pwm_timer.h"

#include <gtest/gtest.h>

#include "registers.h"

#include <vector>

namespace s3c2440 {
namespace {

// Timer 1's TCON bits.
constexpr std::uint32_t kStart1 = PwmTimer::kStart[1].mask(), kUpdate1 = PwmTimer::kManualUpdate[1].mask(),
                        kInverter1 = PwmTimer::kInverter[1].mask(), kReload1 = PwmTimer::kAutoReload[1].mask();
constexpr Time us = kMicrosecond;

struct Edge {
  int timer;
  bool level;
  Time when;
  bool operator==(const Edge&) const = default;
};

void PrintTo(const Edge& e, std::ostream* os) {
  *os << "TOUT" << e.timer << (e.level ? " rises" : " falls") << " at " << e.when << " ps";
}

class PwmTimerTest : public ::testing::Test {
 protected:
  PwmTimerTest() {
    diagnostics.setEcho(false);
    pwm.addToutListener([this](int n, bool level, Time when) { edges.push_back({n, level, when}); },
                        [this](int) { return watching; });
  }
  std::uint32_t rd(std::string_view name) { return readRegister(pwm, name); }
  void wr(std::string_view name, std::uint32_t value) { writeRegister(pwm, name, value); }
  void at(Time t) { scheduler.advanceTo(t); }
  bool pending(int timer) const { return intc.srcpnd() & (1u << (kIntTimer0 + timer)); }
  void clearPending() { writeRegister(intc, "SRCPND", intc.srcpnd()); }
  // The request is cleared now and comes again exactly at `t`.
  void expectNextRequestAt(int timer, Time t) {
    clearPending();
    at(t - 1);
    EXPECT_FALSE(pending(timer));
    at(t);
    EXPECT_TRUE(pending(timer));
  }

  // PCLK 101.25 MHz: FCLK 405 MHz with HCLK = PCLK = FCLK/4, as the demonstration runs.
  void demoClocks() {
    writeRegister(clocks, "MPLLCON", (127u << 12) | (2u << 4) | 1);
    writeRegister(clocks, "CLKDIVN", 4);
    ASSERT_EQ(clocks.pclk(), 101'250'000u);
  }
  // The buzzer's set-up, register by register as the alarm handler writes it.
  void buzzerRun() {
    wr("TCFG0", 0x0000000F);
    wr("TCFG1", rd("TCFG1") | 0x20);
    wr("TCNTB1", 210);
    wr("TCMPB1", rd("TCNTB1") >> 1);
    wr("TCON", rd("TCON") | 0xB00);
    wr("TCON", rd("TCON") & ~0x200u);
  }
  // Timer 1 counting at PCLK 12 MHz / 3 / 4: one count per microsecond.
  void microsecondTimer1(std::uint32_t count, std::uint32_t compare, std::uint32_t tcon) {
    wr("TCFG0", 2);
    wr("TCFG1", 1u << 4);
    wr("TCNTB1", count);
    wr("TCMPB1", compare);
    wr("TCON", tcon | kUpdate1);
    wr("TCON", tcon | kStart1);
  }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{diagnostics};
  InterruptController intc{diagnostics};
  PwmTimer pwm{scheduler, diagnostics, clocks, intc};
  std::vector<Edge> edges;
  bool watching = true;  // whether the recorder watches the outputs
};

// At 101.25 MHz one counter clock (prescaler 16, divider 8) is 128 PCLK
// cycles, 1264197.53 ps; every instant is rounded up to the picosecond.
TEST_F(PwmTimerTest, BuzzerSetUpGivesItsPeriodDutyAndEdgesAtExactInstants) {
  demoClocks();
  at(1'000 * us);
  const Time s = scheduler.now();
  buzzerRun();
  EXPECT_EQ(rd("TCNTO1"), 210u);
  EXPECT_FALSE(pwm.tout(1));

  at(s + 1'264'197);
  EXPECT_EQ(rd("TCNTO1"), 210u);
  at(s + 1'264'198);
  EXPECT_EQ(rd("TCNTO1"), 209u);

  // The count reaches TCMPB after 105 clocks: TOUT rises.
  at(s + 132'740'740);
  EXPECT_EQ(rd("TCNTO1"), 106u);
  EXPECT_FALSE(pwm.tout(1));
  EXPECT_TRUE(edges.empty());
  at(s + 132'740'741);
  EXPECT_EQ(rd("TCNTO1"), 105u);
  EXPECT_TRUE(pwm.tout(1));
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, s + 132'740'741}}));

  // 211 clocks end the period: interrupt, reload, TOUT low again.
  at(s + 266'745'679);
  EXPECT_EQ(rd("TCNTO1"), 0u);
  EXPECT_TRUE(pwm.tout(1));
  EXPECT_FALSE(pending(1));
  at(s + 266'745'680);
  EXPECT_TRUE(pending(1));
  EXPECT_EQ(intc.srcpnd(), 1u << (kIntTimer0 + 1)) << "only timer 1's source";
  EXPECT_EQ(rd("TCNTO1"), 210u);
  EXPECT_FALSE(pwm.tout(1));
  EXPECT_EQ(edges.back(), (Edge{1, false, s + 266'745'680}));

  // A thousand periods on, the edges still sit where one anchor puts them:
  // no rounding piles up across reloads.
  at(s + 267'012'424'692);
  ASSERT_EQ(edges.size(), 2u * 1001);
  EXPECT_EQ(edges[2000], (Edge{1, true, s + 266'878'419'754}));
  EXPECT_EQ(edges[2001], (Edge{1, false, s + 267'012'424'692}));
  Time high = 0;
  for (std::size_t i = 0; i < edges.size(); i += 2) high += edges[i + 1].when - edges[i].when;
  EXPECT_NEAR(static_cast<double>(high) / static_cast<double>(edges.back().when - s), 106.0 / 211, 1e-9)
      << "high for TCMPB+1 clocks of TCNTB+1";
}

// Period lengths for each timer, prescaler and divider at PCLK = Fin = 12 MHz,
// checked one picosecond before and at the period end.
struct RateCase {
  const char* what;
  int timer;
  std::uint32_t tcfg0, tcfg1, count;
  Time period, twoPeriods;  // each instant rounded up on its own
};

class PwmTimerRate : public PwmTimerTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PwmTimerRate, EndsItsPeriodAndRequestsItsInterruptOnTime) {
  const RateCase& c = GetParam();
  const std::uint32_t start = PwmTimer::kStart[c.timer].mask(), update = PwmTimer::kManualUpdate[c.timer].mask(),
                      reload = PwmTimer::kAutoReload[c.timer].mask();
  const std::string tcntb = "TCNTB" + std::to_string(c.timer), tcnto = "TCNTO" + std::to_string(c.timer);
  at(5 * us);
  wr("TCFG0", c.tcfg0);
  wr("TCFG1", c.tcfg1);
  wr(tcntb, c.count);
  wr("TCON", update | reload);
  wr("TCON", start | reload);
  const Time s = scheduler.now();

  at(s + c.period - 1);
  EXPECT_FALSE(pending(c.timer));
  EXPECT_EQ(rd(tcnto), 0u);
  at(s + c.period);
  EXPECT_EQ(intc.srcpnd(), 1u << (kIntTimer0 + c.timer));
  EXPECT_EQ(rd(tcnto), c.count) << "reloaded from TCNTB";
  clearPending();
  at(s + c.twoPeriods - 1);
  EXPECT_FALSE(pending(c.timer));
  at(s + c.twoPeriods);
  EXPECT_TRUE(pending(c.timer));
}

INSTANTIATE_TEST_SUITE_P(
    AllTimers, PwmTimerRate,
    ::testing::Values(
        // 20 cycles a period
        RateCase{"timer0_prescaler1_div2", 0, 0x00, 0x0, 9, 1'666'667, 3'333'334},
        // 4096 cycles a period
        RateCase{"timer1_prescaler256_div16_one_clock", 1, 0xFF, 0x30, 0, 341'333'334, 682'666'667},
        RateCase{"timer2_prescaler3_div4", 2, 0x200, 0x100, 999, 1'000 * us, 2'000 * us},
        // 524288 cycles a period
        RateCase{"timer3_div8_longest_count", 3, 0x00, 0x2000, 65535, 43'690'666'667, 87'381'333'334},
        RateCase{"timer4_prescaler12_div2", 4, 0xB00, 0x00000, 4, 10 * us, 20 * us},
        RateCase{"timer3_tclk_taken_as_div16", 3, 0x00, 0x4000, 2, 4 * us, 8 * us}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PwmTimerTest, ExternalClockSelectionIsReported) {
  wr("TCFG1", 0x4000);
  EXPECT_TRUE(diagnostics.contains("MUX3 = 4 selects the external clock TCLK1"));
}

TEST_F(PwmTimerTest, ClearingStartStopsTheCountWhereItIsAndRestartCountsOn) {
  at(7 * us);
  microsecondTimer1(100, 50, kReload1);
  const Time s = scheduler.now();
  at(s + 30 * us + us / 2);
  EXPECT_EQ(rd("TCNTO1"), 70u);
  wr("TCON", kReload1);
  at(s + 5'000 * us);
  EXPECT_EQ(rd("TCNTO1"), 70u);
  EXPECT_FALSE(pending(1));
  EXPECT_TRUE(edges.empty());

  // Restarted: a fresh counter clock, then 20 counts to the compare edge and
  // 71 to the period end.
  const Time r = scheduler.now();
  wr("TCON", kReload1 | kStart1);
  at(r + us - 1);
  EXPECT_EQ(rd("TCNTO1"), 70u);
  at(r + us);
  EXPECT_EQ(rd("TCNTO1"), 69u);
  at(r + 71 * us);
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, r + 20 * us}, {1, false, r + 71 * us}}));
  EXPECT_TRUE(pending(1));

  // Stopped while high, TOUT stays high.
  at(r + 71 * us + 60 * us);
  wr("TCON", kReload1);
  at(r + 10'000 * us);
  EXPECT_TRUE(pwm.tout(1));
  EXPECT_EQ(rd("TCNTO1"), 40u);
  EXPECT_EQ(edges.size(), 3u);
}

TEST_F(PwmTimerTest, InverterFlipsTheOutputAtOnceAndForTheWholeWaveform) {
  at(3 * us);
  microsecondTimer1(100, 50, kReload1 | kInverter1);
  const Time s = scheduler.now();
  EXPECT_TRUE(pwm.tout(1));
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, s}}));
  at(s + 101 * us);
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, s}, {1, false, s + 50 * us}, {1, true, s + 101 * us}}));

  // Inverter off in mid-period: the edge comes with the write.
  at(s + 120 * us);
  wr("TCON", kReload1 | kStart1);
  EXPECT_FALSE(pwm.tout(1));
  EXPECT_EQ(edges.back(), (Edge{1, false, s + 120 * us}));
  at(s + 151 * us);
  EXPECT_EQ(edges.back(), (Edge{1, true, s + 151 * us}));
}

TEST_F(PwmTimerTest, WithoutAutoReloadOnePeriodRunsAndTheTimerStops) {
  at(2 * us);
  microsecondTimer1(100, 50, 0);
  const Time s = scheduler.now();
  at(s + 101 * us);
  EXPECT_TRUE(pending(1));
  EXPECT_EQ(rd("TCNTO1"), 0u);
  EXPECT_FALSE(pwm.tout(1)) << "back to the idle level";
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, s + 50 * us}, {1, false, s + 101 * us}}));
  EXPECT_EQ(rd("TCON"), kStart1) << "the start bit reads as written";
  clearPending();

  // Nothing more happens, also when TCON is written with start still set.
  wr("TCON", kStart1);
  at(s + 10'000 * us);
  EXPECT_FALSE(pending(1));
  EXPECT_EQ(edges.size(), 2u);
  EXPECT_EQ(scheduler.nextDue(), kNever);

  // A manual update and a start run one more period.
  const Time r = scheduler.now();
  wr("TCON", kUpdate1 | kStart1);
  wr("TCON", kStart1);
  at(r + 101 * us - 1);
  EXPECT_FALSE(pending(1));
  at(r + 101 * us);
  EXPECT_TRUE(pending(1));
}

TEST_F(PwmTimerTest, ManualUpdateHoldsTheCounterAtTheBuffersUntilItIsCleared) {
  at(4 * us);
  wr("TCFG0", 2);
  wr("TCFG1", 1u << 4);
  wr("TCNTB1", 100);
  wr("TCMPB1", 100);
  wr("TCON", kStart1 | kUpdate1 | kReload1);
  EXPECT_TRUE(pwm.tout(1)) << "count 100 at compare 100: high";
  at(1'000 * us);
  EXPECT_EQ(rd("TCNTO1"), 100u);
  wr("TCNTB1", 40);
  wr("TCMPB1", 20);
  EXPECT_EQ(rd("TCNTO1"), 40u) << "the held counter follows TCNTB";
  EXPECT_FALSE(pwm.tout(1));
  EXPECT_FALSE(pending(1));

  const Time s = scheduler.now();
  wr("TCON", kStart1 | kReload1);
  at(s + us);
  EXPECT_EQ(rd("TCNTO1"), 39u);
  at(s + 41 * us);
  EXPECT_TRUE(pending(1));
}

TEST_F(PwmTimerTest, NewBuffersAndDividersTakeEffectAtTheNextReload) {
  at(9 * us);
  microsecondTimer1(100, 50, kReload1);
  const Time s = scheduler.now();
  at(s + 10 * us);
  wr("TCNTB1", 10);
  wr("TCMPB1", 5);
  wr("TCFG1", 2u << 4);  // 1/8: two microseconds per count from the next period
  EXPECT_EQ(rd("TCNTO1"), 90u);
  at(s + 101 * us);
  EXPECT_EQ(rd("TCNTO1"), 10u);
  EXPECT_TRUE(pending(1));
  clearPending();
  at(s + 123 * us - 1);
  EXPECT_FALSE(pending(1));
  at(s + 123 * us);
  EXPECT_TRUE(pending(1));
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, s + 50 * us},
                                      {1, false, s + 101 * us},
                                      {1, true, s + 111 * us},
                                      {1, false, s + 123 * us}}));
}

// A request the guest leaves standing: the periods go on without events
// (nothing anyone sees changes), the count reads as ever, and a cleared
// request or a new buffer brings the timer back on time.
TEST_F(PwmTimerTest, AStandingRequestQuietsTheTimerUntilItIsClearedOrWritten) {
  at(9 * us);
  microsecondTimer1(9, 9, kReload1);  // 10 us periods, output high throughout
  const Time s = scheduler.now();
  at(s + 20 * us);
  EXPECT_TRUE(pending(1));
  EXPECT_EQ(scheduler.nextDue(), kNever) << "the second period end found its request standing";
  at(s + 1003 * us);
  EXPECT_EQ(rd("TCNTO1"), 6u);
  expectNextRequestAt(1, s + 1010 * us);
  at(s + 1025 * us);
  EXPECT_EQ(scheduler.nextDue(), kNever);
  wr("TCNTB1", 4);  // reaches the counter at the reload at s + 1030 us
  EXPECT_EQ(rd("TCNTO1"), 4u);
  at(s + 1032 * us);
  EXPECT_EQ(rd("TCNTO1"), 2u);
  expectNextRequestAt(1, s + 1035 * us);
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, s}}));
}

// Edges nobody watches do not keep a timer with a standing request busy;
// once watched again, its output is where it would have been.
TEST_F(PwmTimerTest, AnUnwatchedOutputQuietsItsTimerWhileTheRequestStands) {
  watching = false;
  at(9 * us);
  microsecondTimer1(1, 0, kReload1);  // 2 us periods: low, then high
  const Time s = scheduler.now();
  at(s + 4 * us);
  EXPECT_EQ(scheduler.nextDue(), kNever);
  at(s + 1001 * us);
  EXPECT_EQ(rd("TCNTO1"), 0u);
  watching = true;
  pwm.watchesChanged();
  at(s + 1003 * us);
  EXPECT_TRUE(pending(1));
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, s + 1 * us},
                                      {1, false, s + 2 * us},
                                      {1, true, s + 3 * us},
                                      {1, false, s + 4 * us},
                                      {1, true, s + 1001 * us},
                                      {1, false, s + 1002 * us},
                                      {1, true, s + 1003 * us}}));
}

TEST_F(PwmTimerTest, PclkChangeKeepsTheCountAndContinuesAtTheNewRate) {
  at(6 * us);
  microsecondTimer1(100, 50, kReload1);
  const Time s = scheduler.now();
  at(s + 10 * us + us / 2);
  EXPECT_EQ(rd("TCNTO1"), 90u);
  const Time c = scheduler.now();
  writeRegister(clocks, "CLKDIVN", 1);  // PCLK = HCLK/2 = 6 MHz: two microseconds per count
  ASSERT_EQ(clocks.pclk(), 6'000'000u);
  EXPECT_EQ(rd("TCNTO1"), 90u);
  at(c + 2 * us - 1);
  EXPECT_EQ(rd("TCNTO1"), 90u);
  at(c + 2 * us);
  EXPECT_EQ(rd("TCNTO1"), 89u);
  at(c + 80 * us);
  EXPECT_EQ(edges, (std::vector<Edge>{{1, true, c + 80 * us}}));
  at(c + 182 * us - 1);
  EXPECT_FALSE(pending(1));
  at(c + 182 * us);
  EXPECT_TRUE(pending(1));
}

TEST_F(PwmTimerTest, RegistersResetToZeroAndHoldWhatIsWritten) {
  for (std::uint32_t offset = 0; offset <= pwm.registerNamed("TCNTO4").offset; offset += 4) {
    ASSERT_NE(pwm.findRegister(offset), nullptr) << offset;
    EXPECT_EQ(pwm.read(offset, 4), 0u) << pwm.findRegister(offset)->name;
  }
  wr("TCFG0", 0x00123456);
  wr("TCFG1", 0x00012301);
  wr("TCNTB1", 0xBEEF);
  wr("TCMPB1", 0x1234);
  wr("TCNTB4", 0xFFFF);
  EXPECT_EQ(rd("TCFG0"), 0x00123456u);
  EXPECT_EQ(rd("TCFG1"), 0x12301u);
  EXPECT_EQ(rd("TCNTB1"), 0xBEEFu);
  EXPECT_EQ(rd("TCMPB1"), 0x1234u);
  EXPECT_EQ(rd("TCNTB4"), 0xFFFFu);
  EXPECT_EQ(rd("TCNTO1"), 0u) << "buffers reach the counter only by update or reload";
  EXPECT_TRUE(diagnostics.all().empty());
}

// Misuse the firmware could make, each reported with the register and value.
struct MisuseCase {
  const char* what;
  const char* name;
  std::uint32_t value;
  const char* report;
};

class PwmTimerMisuse : public PwmTimerTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(PwmTimerMisuse, IsReported) {
  const MisuseCase& c = GetParam();
  wr(c.name, c.value);
  EXPECT_TRUE(diagnostics.contains(c.report)) << (diagnostics.all().empty() ? "nothing reported"
                                                                             : diagnostics.all().back().text);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, PwmTimerMisuse,
    ::testing::Values(MisuseCase{"count_write", "TCNTO1", 5, "write of 0x5 to TCNTO1, which is read-only; ignored"},
                      MisuseCase{"count4_write", "TCNTO4", 5, "TCNTO4, which is read-only"},
                      MisuseCase{"wide_buffer", "TCNTB1", 0x10000,
                                 "write of 0x10000 to TCNTB1 tries to change read-only bits 0x10000"},
                      MisuseCase{"tcon_reserved", "TCON", 0x80000100, "read-only bits 0x80000000"},
                      MisuseCase{"dma", "TCFG1", 0x00100000, "DMA mode 1 is not modelled"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PwmTimerTest, ReadOnlyAndWideWritesLeaveTheRegisters) {
  microsecondTimer1(100, 50, kReload1);
  wr("TCNTO1", 5);
  wr("TCNTB1", 0x10007);
  EXPECT_EQ(rd("TCNTO1"), 100u);
  EXPECT_EQ(rd("TCNTB1"), 7u);
}

TEST_F(PwmTimerTest, DeadZoneOnTimer0IsReportedAsNotModelled) {
  wr("TCFG0", 0x00100000);
  EXPECT_TRUE(diagnostics.all().empty()) << "a dead-zone length alone is harmless";
  wr("TCON", 1u << 4);
  EXPECT_TRUE(diagnostics.contains("timer 0 dead zone of 16"));
}

TEST_F(PwmTimerTest, ResetStopsEveryTimerAndDropsTheOutputs) {
  microsecondTimer1(100, 100, kReload1);
  EXPECT_TRUE(pwm.tout(1));
  at(30 * us);
  pwm.reset(ResetCause::PowerOn);
  EXPECT_FALSE(pwm.tout(1));
  EXPECT_EQ(edges.back(), (Edge{1, false, 30 * us}));
  EXPECT_EQ(rd("TCON"), 0u);
  EXPECT_EQ(pwm.count(1), 0);
  EXPECT_EQ(scheduler.nextDue(), kNever);
}

}  // namespace
}  // namespace s3c2440
