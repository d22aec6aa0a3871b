/*
 * Checks the memory controller's thirteen registers and the two states derived from them: whether
 * SDRAM can serve accesses and whether it is in self refresh. Register writes, resets and
 * prepareAsLoader all feed these states, and a listener is called when one of them changes. The
 * tests count those calls to show that a change is announced once and that other writes stay
 * silent.
 */
#include "peripherals/memory_controller.h"

#include <gtest/gtest.h>

#include "registers.h"

namespace s3c2440 {
namespace {

// Indexed by register offset divided by 4: BWSCON, BANKCON0 to BANKCON7, REFRESH, BANKSIZE,
// MRSRB6, MRSRB7. BANKCON6 is therefore entry 7, at offset 0x1C.
constexpr std::uint32_t kResetValues[13] = {0,       0x700,   0x700,    0x700, 0x700, 0x700, 0x700,
                                            0x18008, 0x18008, 0xAC0000, 0x2,   0,     0};
// Same order as the reset table, holding what prepareAsLoader has to leave behind.
constexpr std::uint32_t kLoaderValues[13] = {0x22111120, 0x700,   0x700,   0x700,    0x700,
                                             0x700,      0x700,   0x18009, 0x18009,  0xAA0675,
                                             0x32,       0x30,    0x30};

class MemoryControllerTest : public ::testing::Test {
 protected:
  MemoryControllerTest() {
    diagnostics.setEcho(false);
    memctl.setSdramListener([this] { ++notified; });
  }
  std::uint32_t rd(std::uint32_t offset) { return memctl.read(offset, 4); }
  void wr(std::string_view name, std::uint32_t value) { writeRegister(memctl, name, value); }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  MemoryController memctl{diagnostics};
  int notified = 0;
};

TEST_F(MemoryControllerTest, RegistersResetToTheChipValuesAndHoldWhatIsWritten) {
  ASSERT_EQ(memctl.registers().size(), 13u);
  for (std::uint32_t i = 0; i < 13; ++i) {
    EXPECT_EQ(rd(4 * i), kResetValues[i]) << "offset " << 4 * i;
    // The index in the low bits makes each value different, so two offsets sharing storage would
    // be noticed.
    memctl.write(4 * i, 4, 0xA5A50000 | i);
    EXPECT_EQ(rd(4 * i), 0xA5A50000 | i);
    EXPECT_EQ(memctl.value(4 * i), 0xA5A50000 | i);
  }
  memctl.reset(ResetCause::PowerOn);
  for (std::uint32_t i = 0; i < 13; ++i) EXPECT_EQ(rd(4 * i), kResetValues[i]);
  // After reset the bank is typed SDRAM and refresh is on, yet the SDRAM is not ready: the MRSRB6
  // write made in the loop above has been forgotten.
  EXPECT_FALSE(memctl.sdramReady());
}

// SDRAM serves accesses once bank 6 is SDRAM, refresh is on and its mode
// register has been set, in whichever order the three happen.
struct ReadyCase {
  // Each row breaks at most one condition. The bank type MT is bits 16:15 of BANKCON6, so 0x18009
  // gives 3 (SDRAM) and 0x10009 gives 2. Refresh is enabled by bit 23 of REFRESH, set in 0xAA0675
  // and clear in 0x2A0675.
  std::uint32_t bankcon6, refresh;
  bool writeMrsrb6;
  bool ready;
};

class SdramReady : public MemoryControllerTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(SdramReady, NeedsSdramTypeRefreshAndModeRegister) {
  const auto& c = GetParam();
  wr("BANKCON6", c.bankcon6);
  wr("REFRESH", c.refresh);
  if (c.writeMrsrb6) wr("MRSRB6", 0x30);
  EXPECT_EQ(memctl.sdramReady(), c.ready);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, SdramReady,
    ::testing::Values(ReadyCase{0x18009, 0xAA0675, true, true},
                      ReadyCase{0x18009, 0xAA0675, false, false},  // mode register never set
                      ReadyCase{0x10009, 0xAA0675, true, false},   // MT = 2
                      ReadyCase{0x08009, 0xAA0675, true, false},   // MT = 1
                      ReadyCase{0x18009, 0x2A0675, true, false},   // refresh off
                      ReadyCase{0x18009, 0xEA0675, true, true}));  // ready, in self refresh

TEST_F(MemoryControllerTest, ModeRegisterMayBeSetBeforeTheBankIsTypedSdram) {
  // Bank 6 resets typed as SDRAM with refresh on: only the mode register is missing.
  wr("BANKCON6", 0x00008);
  // The mode register write is remembered although the bank is not SDRAM at this moment. Readiness
  // has not changed, so the listener is not called until BANKCON6 is typed SDRAM again.
  wr("MRSRB6", 0x30);
  EXPECT_FALSE(memctl.sdramReady());
  EXPECT_EQ(notified, 0);
  wr("BANKCON6", 0x18009);
  EXPECT_TRUE(memctl.sdramReady());
  EXPECT_EQ(notified, 1);
}

// MRSRB6 already reads 0 after reset, so readiness cannot be derived from its value; the
// controller has to remember that a write took place.
TEST_F(MemoryControllerTest, WritingMrsrb6WithZeroStillSetsTheModeRegister) {
  wr("BANKCON6", 0x18009);
  wr("REFRESH", 0xAA0675);
  wr("MRSRB7", 0x30);
  EXPECT_FALSE(memctl.sdramReady()) << "bank 7's mode register does not count";
  wr("MRSRB6", 0);
  EXPECT_TRUE(memctl.sdramReady());
}

TEST_F(MemoryControllerTest, SelfRefreshFollowsRefreshBit22) {
  memctl.prepareAsLoader();
  // prepareAsLoader has already notified once by making the SDRAM ready, so the count restarts
  // here.
  notified = 0;
  wr("REFRESH", 0xAA0675 | MemoryController::kSelfRefresh.mask());
  EXPECT_TRUE(memctl.selfRefresh());
  EXPECT_TRUE(memctl.sdramReady());
  EXPECT_EQ(notified, 1);
  // Bit 22 stays set and only low bits differ, so neither state changes and the count stays at 1.
  wr("REFRESH", 0xAA0470 | MemoryController::kSelfRefresh.mask());  // refresh count only
  EXPECT_EQ(notified, 1);
  wr("REFRESH", 0xAA0675);
  EXPECT_FALSE(memctl.selfRefresh());
  EXPECT_EQ(notified, 2);
}

TEST_F(MemoryControllerTest, WritesThatChangeNeitherStateStayQuiet) {
  memctl.prepareAsLoader();
  notified = 0;
  wr("BWSCON", 0x22111120);
  wr("BANKSIZE", 0xB2);
  wr("MRSRB6", 0x20);
  // 0x1800D shifted right by 15 is still 3, so the bank remains SDRAM although the register value
  // changes.
  wr("BANKCON6", 0x1800D);  // MT still 3
  EXPECT_EQ(notified, 0);
  wr("BANKCON6", 0x00008);  // ROM type: SDRAM goes away
  EXPECT_FALSE(memctl.sdramReady());
  EXPECT_EQ(notified, 1);
}

TEST_F(MemoryControllerTest, PrepareAsLoaderLeavesTheStartUpTable) {
  memctl.prepareAsLoader();
  for (std::uint32_t i = 0; i < 13; ++i) EXPECT_EQ(rd(4 * i), kLoaderValues[i]) << "offset " << 4 * i;
  EXPECT_TRUE(memctl.sdramReady());
  EXPECT_FALSE(memctl.selfRefresh());
  // The whole table is set up with a single notification, for the change to ready.
  EXPECT_EQ(notified, 1);

  memctl.reset(ResetCause::PowerOn);
  EXPECT_FALSE(memctl.sdramReady());
  EXPECT_EQ(notified, 2);
  // These two writes supply the bank type and refresh, which leaves the mode register as the one
  // missing condition.
  wr("BANKCON6", 0x18009);
  wr("REFRESH", 0xAA0675);
  EXPECT_FALSE(memctl.sdramReady()) << "a reset forgets the mode register";
}

// 0x34 is 13 * 4, the first offset past the last register, and 0x02 falls inside a register
// instead of at its start.
TEST_F(MemoryControllerTest, ValueOutsideTheRegistersIsRefused) {
  EXPECT_THROW(memctl.value(0x34), std::out_of_range);
  EXPECT_THROW(memctl.value(0x02), std::out_of_range);
}

}  // namespace
}  // namespace s3c2440
