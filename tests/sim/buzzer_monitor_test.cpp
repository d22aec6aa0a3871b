/*
 * Sounds the buzzer pin GPB1, through PWM timer 1 or by toggling it as a plain output, and checks
 * how the monitor groups the pin's level changes into episodes with a start, an end, a frequency
 * and a cycle count. The tests write registers and then move the scheduler on, which is what makes
 * the timer's edges happen. The monitor and a separate pin recorder listen to the same GPIO, so
 * the expected edges come from the recorder and not from the monitor under test.
 */
#include "io/buzzer_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "registers.h"

namespace s3c2440 {
namespace {

constexpr Time ms = kMillisecond;

class BuzzerMonitorTest : public ::testing::Test {
 protected:
  BuzzerMonitorTest() { diagnostics.setEcho(false); }

  std::uint32_t rdGpio(std::string_view name) { return readRegister(gpio, name); }
  void wrGpio(std::string_view name, std::uint32_t value) { writeRegister(gpio, name, value); }
  std::uint32_t rdPwm(std::string_view name) { return readRegister(pwm, name); }
  void wrPwm(std::string_view name, std::uint32_t value) { writeRegister(pwm, name, value); }
  // Register writes take effect at the scheduler's current time, so the tests call this with
  // rising times before each later write.
  void at(Time t) { scheduler.advanceTo(t); }

  // PCLK 101.25 MHz, as the demonstration runs.
  void demoClocks() {
    // The PLL gives 2 * (127 + 8) * 12 MHz / ((2 + 2) * 2) = 405 MHz; CLKDIVN 4 divides that by 4
    // for HCLK and leaves PCLK equal to HCLK.
    writeRegister(clocks, "MPLLCON", (127u << 12) | (2u << 4) | 1);
    writeRegister(clocks, "CLKDIVN", 4);
    ASSERT_EQ(clocks.pclk(), 101'250'000u);
  }
  // The alarm handler's start and stop of the buzzer, register by register.
  void buzzerRun(std::uint32_t count) {
    // Bits 3:2 of GPBCON choose the function of GPB1; binary 10 connects it to TOUT1.
    wrGpio("GPBCON", (rdGpio("GPBCON") & ~(1u << 2)) | (1u << 3));
    // Prescaler 15 divides PCLK by 16 and the mux value 2 below by another 8, so one count lasts
    // 128 / 101.25 MHz, about 1.264 us.
    wrPwm("TCFG0", 0x0000000F);
    wrPwm("TCFG1", rdPwm("TCFG1") | 0x20);
    wrPwm("TCNTB1", count);
    wrPwm("TCMPB1", rdPwm("TCNTB1") >> 1);
    // Start, manual update and auto-reload together: the update loads count and compare into the
    // timer, and the next write drops that bit so the timer runs on from its reloads.
    wrPwm("TCON", rdPwm("TCON") | 0xB00);
    wrPwm("TCON", rdPwm("TCON") & ~0x200u);
  }
  void buzzerStop() {
    // The pin leaves TOUT1 and is driven low before the timer stops, so stopping the timer cannot
    // add an edge on GPB1.
    wrGpio("GPBCON", (rdGpio("GPBCON") & ~(1u << 3)) | (1u << 2));
    wrGpio("GPBDAT", rdGpio("GPBDAT") & ~2u);
    wrPwm("TCON", rdPwm("TCON") & ~0x100u);
  }
  // What the pin record says about GPB1: its last change, its rising edges in [from, to].
  Time lastGpb1Change() const {
    Time last = 0;
    // Relies on the record being in time order; without a change on GPB1 the result is 0.
    for (const auto& c : changes)
      if (c.port == 'B' && c.pin == 1) last = c.time;
    return last;
  }
  std::uint64_t gpb1Rises(Time from, Time to) const {
    std::uint64_t rises = 0;
    for (const auto& c : changes)
      if (c.port == 'B' && c.pin == 1 && c.level && c.time >= from && c.time <= to) ++rises;
    return rises;
  }

  // Members are built from top to bottom and the later ones take earlier ones as constructor
  // arguments, so this order must stay.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{diagnostics};
  InterruptController intc{diagnostics};
  PwmTimer pwm{scheduler, diagnostics, clocks, intc};
  Gpio gpio{scheduler, diagnostics, pwm, intc};
  BuzzerMonitor monitor{gpio};
  PinRecorder changes{gpio};
};

// The demonstration's tone: 101.25 MHz / 16 / 8 / 211 = 3748.889 Hz.
TEST_F(BuzzerMonitorTest, FiveSecondsOfTheAlarmToneAreOneEpisode) {
  demoClocks();
  at(4 * kSecond);
  buzzerRun(210);
  EXPECT_FALSE(monitor.sounding(scheduler.now())) << "not one whole period yet";

  at(6 * kSecond);
  ASSERT_TRUE(monitor.sounding(scheduler.now()));
  auto episodes = monitor.episodes(scheduler.now());
  ASSERT_EQ(episodes.size(), 1u);
  // As an input the pin was high, so it falls when it is switched to TOUT1: an episode starts with
  // its first level change, even a falling one.
  EXPECT_EQ(episodes[0].start, 4 * kSecond);
  EXPECT_EQ(episodes[0].end, 6 * kSecond) << "still sounding: ends now";

  at(9 * kSecond);
  buzzerStop();
  at(12 * kSecond);
  const Time last = lastGpb1Change();
  // One period is 211 * 128 / 101.25 MHz, about 266.7 us, so the last edge lies less than 267 us
  // before the stop.
  EXPECT_GT(last, 9 * kSecond - 267 * kMicrosecond);
  EXPECT_LE(last, 9 * kSecond);
  EXPECT_TRUE(monitor.sounding(last + BuzzerMonitor::kMaxGap));
  EXPECT_FALSE(monitor.sounding(last + BuzzerMonitor::kMaxGap + 1));
  EXPECT_FALSE(monitor.sounding(scheduler.now()));

  episodes = monitor.episodes(scheduler.now());
  ASSERT_EQ(episodes.size(), 1u);
  const BuzzerEpisode& e = episodes[0];
  EXPECT_EQ(e.start, 4 * kSecond);
  EXPECT_EQ(e.end, last);
  EXPECT_NEAR(e.hz, 101.25e6 / 16 / 8 / 211, 1e-3);
  // N rising edges enclose N - 1 whole periods.
  EXPECT_EQ(e.cycles, gpb1Rises(0, last) - 1);
  EXPECT_NEAR(static_cast<double>(e.cycles), 5 * 3748.889, 2.0) << "five seconds of periods";
}

TEST_F(BuzzerMonitorTest, TwoSeparatedTonesAreTwoEpisodesWithTheirOwnFrequencies) {
  demoClocks();
  at(1 * kSecond);
  buzzerRun(164);  // 101.25 MHz / 128 / 165 = 4794.03 Hz
  at(2 * kSecond);
  buzzerStop();
  // Read before the second tone starts, because afterwards the helper would return that tone's
  // last edge.
  const Time firstEnd = lastGpb1Change();
  at(3 * kSecond);
  buzzerRun(210);
  at(3 * kSecond + 500 * ms);
  buzzerStop();
  at(4 * kSecond);

  const auto episodes = monitor.episodes(scheduler.now());
  ASSERT_EQ(episodes.size(), 2u);
  EXPECT_EQ(episodes[0].start, 1 * kSecond);
  EXPECT_EQ(episodes[0].end, firstEnd);
  EXPECT_NEAR(episodes[0].hz, 101.25e6 / 128 / 165, 1e-3);
  // GPB1 was low already when it went back to TOUT1: the second tone starts
  // with its first rising edge, 105 counter clocks after the timer started.
  EXPECT_EQ(episodes[1].start, 3 * kSecond + 132'740'741);
  EXPECT_EQ(episodes[1].end, lastGpb1Change());
  EXPECT_NEAR(episodes[1].hz, 101.25e6 / 128 / 211, 1e-3);
}

// GPB1 toggled by hand as a plain output, half a period apart.
struct GapCase {
  const char* what;
  Time halfPeriod;
  std::size_t episodes;
};

class BuzzerMonitorGap : public BuzzerMonitorTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(BuzzerMonitorGap, TogglesFurtherApartThanTheLimitAreNoTone) {
  const GapCase& c = GetParam();
  wrGpio("GPBCON", 1u << 2);  // output, latch 0: the pin falls at 0
  for (int i = 1; i <= 10; ++i) {
    at(i * c.halfPeriod);
    // Flipping the latch bit gives one edge a step: odd steps rise, even steps fall.
    wrGpio("GPBDAT", rdGpio("GPBDAT") ^ 2u);
  }
  const auto episodes = monitor.episodes(scheduler.now());
  ASSERT_EQ(episodes.size(), c.episodes);
  if (c.episodes == 1) {
    EXPECT_EQ(episodes[0].start, 0u);
    EXPECT_EQ(episodes[0].cycles, 4u);  // rises at 1, 3, 5, 7 and 9 half periods
    EXPECT_DOUBLE_EQ(episodes[0].hz, 1.0 / toSeconds(2 * c.halfPeriod));
  }
}

// A gap of exactly kMaxGap still holds a tone together, while one picosecond more leaves no
// episode at all. Half periods of 125 us make 4 kHz.
INSTANTIATE_TEST_SUITE_P(Limit, BuzzerMonitorGap,
                         ::testing::Values(GapCase{"at_the_limit", BuzzerMonitor::kMaxGap, 1},
                                           GapCase{"one_ps_beyond", BuzzerMonitor::kMaxGap + 1, 0},
                                           GapCase{"audible", 125 * kMicrosecond, 1}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(BuzzerMonitorTest, ALoneLevelChangeIsNoTone) {
  at(1 * ms);
  wrGpio("GPBCON", 1u << 2);  // GPB1 from input (high) to output low
  at(2 * ms);
  wrGpio("GPBDAT", 2);
  EXPECT_FALSE(monitor.sounding(scheduler.now()));
  EXPECT_TRUE(monitor.episodes(scheduler.now()).empty()) << "one rising edge is no period";
}

TEST_F(BuzzerMonitorTest, OtherPinsAreNotTheBuzzer) {
  wrGpio("GPFCON", 0x5500);  // GPF4-7 outputs
  for (int i = 1; i <= 10; ++i) {
    at(i * ms);
    wrGpio("GPFDAT", (i & 1) ? 0xF0 : 0);
  }
  EXPECT_TRUE(monitor.episodes(scheduler.now()).empty());
}

}  // namespace
}  // namespace s3c2440
