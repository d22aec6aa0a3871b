/*
 * Checks the clock unit by writing its registers and comparing the resulting frequencies in exact
 * hertz. PLL and divider settings together determine FCLK, HCLK, PCLK and UCLK; a write that
 * changes one of them calls the clock listeners, while idle and sleep requests go to listeners of
 * their own. Each test starts with a fresh unit running straight from its 12 MHz input, so a PLL
 * register has to be written before a PLL frequency can be expected. Settings that are not
 * modelled are looked for in the diagnostics.
 */
#include "peripherals/clock_power.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "registers.h"

namespace s3c2440 {
namespace {

// The fields MDIV, PDIV and SDIV start at bits 12, 4 and 0. Here they are 97, 1 and 2: 2 * (97 +
// 8) * 12 MHz / ((1 + 2) * 4) = 210 MHz.
constexpr std::uint32_t kMpll210 = 0x61012;                      // 210 MHz from 12 MHz
constexpr std::uint32_t kMpll405 = (127u << 12) | (2u << 4) | 1;  // 405 MHz from 12 MHz

class ClockPowerTest : public ::testing::Test {
 protected:
  ClockPowerTest() { diagnostics.setEcho(false); }
  std::uint32_t rd(std::string_view name) { return readRegister(clocks, name); }
  void wr(std::string_view name, std::uint32_t value) { writeRegister(clocks, name, value); }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{diagnostics};
};

TEST_F(ClockPowerTest, RegistersResetToTheChipValues) {
  const std::pair<const char*, std::uint32_t> expected[] = {
      {"LOCKTIME", 0xFFFFFFFF}, {"MPLLCON", 0x0005C080}, {"UPLLCON", 0x00028080}, {"CLKCON", 0x00FFFFF0},
      {"CLKSLOW", 0x4},         {"CLKDIVN", 0},          {"CAMDIVN", 0},
  };
  // Moves registers and clocks away from their reset state first, so that the checks show reset()
  // restoring them.
  wr("MPLLCON", kMpll405);
  wr("CLKDIVN", 7);
  clocks.reset(ResetCause::PowerOn);
  for (auto [name, value] : expected) EXPECT_EQ(rd(name), value) << name;
  // MPLLCON holds its reset value again, yet FCLK is the input clock: reset also takes the PLL out
  // of use until the next write.
  EXPECT_EQ(clocks.fclk(), 12'000'000u);
}

TEST_F(ClockPowerTest, RunsFromTheCrystalUntilThePllsAreWritten) {
  EXPECT_EQ(clocks.mpll(), 12'000'000u);
  EXPECT_EQ(clocks.upll(), 12'000'000u);
  EXPECT_EQ(clocks.pclk(), 12'000'000u);
  wr("CLKDIVN", 7);  // the dividers act on Fin already
  // 7 is HDIVN 3 with PDIVN 1: 12 MHz / 3 for HCLK and half of that for PCLK.
  EXPECT_EQ(clocks.hclk(), 4'000'000u);
  EXPECT_EQ(clocks.pclk(), 2'000'000u);
  // Writing the reset value still starts the PLL.
  wr("MPLLCON", 0x0005C080);
  // 2 * (92 + 8) * 12 MHz / (8 + 2) = 240 MHz. The UPLL waits for a write to its own register.
  EXPECT_EQ(clocks.fclk(), 240'000'000u);
  EXPECT_EQ(clocks.upll(), 12'000'000u);
}

struct TreeCase {
  const char* what;
  std::uint32_t mpllcon, clkdivn, camdivn;
  std::uint64_t fclk, hclk, pclk;
};

class ClockTree : public ClockPowerTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ClockTree, GivesExactFrequencies) {
  const auto& c = GetParam();
  wr("MPLLCON", c.mpllcon);
  wr("CLKDIVN", c.clkdivn);
  wr("CAMDIVN", c.camdivn);
  EXPECT_EQ(clocks.fclk(), c.fclk) << c.what;
  EXPECT_EQ(clocks.hclk(), c.hclk) << c.what;
  EXPECT_EQ(clocks.pclk(), c.pclk) << c.what;
  // The flag selects HCLK instead of FCLK as the core's clock.
  EXPECT_EQ(clocks.coreClock(false), c.fclk);
  EXPECT_EQ(clocks.coreClock(true), c.hclk);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedValues, ClockTree,
    ::testing::Values(
        TreeCase{"0x61012, 1:1:1", kMpll210, 0, 0, 210'000'000, 210'000'000, 210'000'000},
        TreeCase{"0x61012, CLKDIVN 7", kMpll210, 7, 0, 210'000'000, 70'000'000, 35'000'000},
        TreeCase{"405 MHz, CLKDIVN 7", kMpll405, 7, 0, 405'000'000, 135'000'000, 67'500'000},
        TreeCase{"405 MHz, CLKDIVN 4", kMpll405, 4, 0, 405'000'000, 101'250'000, 101'250'000},
        TreeCase{"HDIVN 1, PDIVN 1", kMpll405, 3, 0, 405'000'000, 202'500'000, 101'250'000},
        TreeCase{"HDIVN 3 with HCLK3_HALF", kMpll405, 7, 0x100, 405'000'000, 67'500'000, 33'750'000},
        TreeCase{"HDIVN 2 with HCLK4_HALF", kMpll405, 4, 0x200, 405'000'000, 50'625'000, 50'625'000},
        TreeCase{"HDIVN 2 with HCLK4_HALF, PDIVN", kMpll405, 5, 0x200, 405'000'000, 50'625'000,
                 25'312'500},
        TreeCase{"HCLK3_HALF does nothing at HDIVN 2", kMpll405, 4, 0x100, 405'000'000, 101'250'000,
                 101'250'000},
        TreeCase{"HCLK4_HALF does nothing at HDIVN 3", kMpll405, 6, 0x200, 405'000'000, 135'000'000,
                 135'000'000},
        TreeCase{"SDIV 0, PDIV 0", (0u << 12) | (0u << 4) | 0, 0, 0, 96'000'000, 96'000'000,
                 96'000'000}));

TEST_F(ClockPowerTest, UpllAndItsDivider) {
  // Unlike the MPLL's, this formula has no factor of 2 in front.
  wr("UPLLCON", 0x3C042);  // (60+8) * 12 MHz / (6 * 4)
  EXPECT_EQ(clocks.upll(), 34'000'000u);
  EXPECT_EQ(clocks.uclk(), 34'000'000u);
  wr("CLKDIVN", 8);  // DIVN_UPLL
  EXPECT_EQ(clocks.uclk(), 17'000'000u);
  EXPECT_EQ(clocks.fclk(), 12'000'000u) << "the MPLL is not touched";
}

TEST_F(ClockPowerTest, FinFollowsTheBoard) {
  ClockPower board16{diagnostics, 16'934'400};
  writeRegister(board16, "MPLLCON", kMpll405);
  // The division is exact: 571,536,000 Hz.
  EXPECT_EQ(board16.fclk(), 2 * 135 * 16'934'400ull / 8);
  EXPECT_THROW(ClockPower(diagnostics, 0), std::invalid_argument);
}

TEST_F(ClockPowerTest, ListenersHearEveryChangeOfAnOutputClockAndNothingElse) {
  std::vector<std::uint64_t> pclkSeen;
  // Reads the clock inside the call, so the recorded values show that the new frequency is already
  // in force when listeners run.
  clocks.addClockListener([&] { pclkSeen.push_back(clocks.pclk()); });
  int second = 0;
  clocks.addClockListener([&] { ++second; });

  wr("LOCKTIME", 0x00FFFFFF);
  wr("CLKDIVN", 0);          // same as before
  wr("CAMDIVN", 0x100);      // HCLK3_HALF with HDIVN 0: no clock changes
  wr("CLKCON", 0x00FFFFF0);
  EXPECT_TRUE(pclkSeen.empty());

  wr("MPLLCON", kMpll405);
  wr("CLKDIVN", 7);          // with HCLK3_HALF already set: PCLK = F/12
  wr("CLKDIVN", 7);
  // 64 * 12 MHz / 16 = 48 MHz. Listeners run although PCLK stands still, hence the repeated
  // 33'750'000 below.
  wr("UPLLCON", 0x38022);    // only UCLK changes
  EXPECT_EQ(pclkSeen, (std::vector<std::uint64_t>{405'000'000, 33'750'000, 33'750'000}));
  EXPECT_EQ(second, 3);
}

TEST_F(ClockPowerTest, ClkconIdleAndSleepBitsCallTheirListeners) {
  int idle = 0, sleep = 0;
  clocks.setIdleListener([&] { ++idle; });
  clocks.setSleepListener([&] { ++sleep; });
  struct Case {
    std::uint32_t value;
    int idle, sleep;
  };
  // The counts are running totals. Writing the idle bit (0x4) a second time calls the listener
  // again, so the write counts and not a change of the bit; with idle and sleep (0x8) both set,
  // only sleep is reported.
  for (auto c : {Case{0x00FFFFF0, 0, 0}, Case{0x00FFFFF4, 1, 0}, Case{0x00FFFFF4, 2, 0},
                 Case{0x00FFFFF8, 2, 1}, Case{0x00FFFFFC, 2, 2}}) {
    wr("CLKCON", c.value);
    EXPECT_EQ(rd("CLKCON"), c.value) << "CLKCON keeps what was written";
    EXPECT_EQ(idle, c.idle) << std::hex << c.value;
    EXPECT_EQ(sleep, c.sleep) << std::hex << c.value;
  }
}

TEST_F(ClockPowerTest, WhatIsNotModelledIsReported) {
  wr("CLKCON", 0x00FFFFF0 & ~(1u << 10));
  EXPECT_TRUE(diagnostics.contains("turns off peripheral clocks 0x00000400"));
  wr("CLKSLOW", 0x14);
  EXPECT_TRUE(diagnostics.contains("CLKSLOW 0x00000014"));
  EXPECT_EQ(rd("CLKSLOW"), 0x14u);
  // The register keeps the written value, but FCLK is not slowed by it.
  EXPECT_EQ(clocks.fclk(), 12'000'000u);
}

}  // namespace
}  // namespace s3c2440
