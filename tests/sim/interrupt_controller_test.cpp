/*
 * Checks how interrupt requests travel through the controller, driving it through its registers
 * and the calls peripherals make. A request sets a bit in SRCPND, directly or through an unmasked
 * sub-source; if INTMSK lets it through, arbitration picks one winner, which appears in INTPND and
 * INTOFFSET and raises the IRQ line. Sources selected in INTMOD skip arbitration and drive the FIQ
 * line instead. Each test starts from a fresh controller with every source masked, so several
 * requests can be collected first and then released by one INTMSK write.
 */
#include "peripherals/interrupt_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "registers.h"

namespace s3c2440 {
namespace {


// Members are built in declaration order: the diagnostics need the scheduler and the controller
// needs the diagnostics, so the order of the fields matters. The listener captures this and is
// installed in the constructor body, when lineEvents already exists.
class IntcTest : public ::testing::Test {
 protected:
  IntcTest() {
    diagnostics.setEcho(false);
    intc.setLineListener([this] { lineEvents.push_back({intc.irqLine(), intc.fiqLine()}); });
  }
  std::uint32_t rd(std::string_view name) { return readRegister(intc, name); }
  void wr(std::string_view name, std::uint32_t value) { writeRegister(intc, name, value); }
  // What a handler does: acknowledge the source, then INTPND.
  void acknowledge(int source) {
    // SRCPND must go first. With INTPND cleared while the source bit is still set, the same source
    // would win arbitration again at once.
    wr("SRCPND", 1u << source);
    wr("INTPND", 1u << source);
  }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  InterruptController intc{diagnostics};
  std::vector<std::pair<bool, bool>> lineEvents;  // (irq, fiq) at each listener call
};

TEST_F(IntcTest, RegistersResetToTheChipValues) {
  const std::pair<const char*, std::uint32_t> expected[] = {
      {"SRCPND", 0},      {"INTMOD", 0},    {"INTMSK", 0xFFFFFFFF}, {"PRIORITY", 0x7F},
      {"INTPND", 0},      {"INTOFFSET", 0}, {"SUBSRCPND", 0},       {"INTSUBMSK", 0x7FFF},
  };
  // Registers are moved off their reset values and a request is latched first, so the reset has
  // real state to undo, including a raised IRQ line.
  wr("INTMSK", 0);
  wr("PRIORITY", 0);
  intc.request(3);
  intc.reset(ResetCause::PowerOn);
  for (auto [name, value] : expected) EXPECT_EQ(rd(name), value) << name;
  EXPECT_FALSE(intc.irqLine());
}

TEST_F(IntcTest, MaskedRequestIsPendingOnlyUntilUnmasked) {
  intc.request(kIntTick);
  EXPECT_EQ(rd("SRCPND"), 1u << kIntTick);
  EXPECT_EQ(rd("INTPND"), 0u);
  EXPECT_FALSE(intc.irqLine());
  EXPECT_TRUE(lineEvents.empty());

  // Lifting the mask is enough to start arbitration; the request made earlier is not repeated.
  wr("INTMSK", ~(1u << kIntTick));
  EXPECT_EQ(rd("INTPND"), 1u << kIntTick);
  EXPECT_EQ(rd("INTOFFSET"), static_cast<std::uint32_t>(kIntTick));
  EXPECT_TRUE(intc.irqLine());
  ASSERT_EQ(lineEvents.size(), 1u);
  EXPECT_EQ(lineEvents[0], std::make_pair(true, false));

  acknowledge(kIntTick);
  EXPECT_EQ(rd("SRCPND"), 0u);
  EXPECT_EQ(rd("INTPND"), 0u);
  EXPECT_EQ(rd("INTOFFSET"), 0u);
  EXPECT_FALSE(intc.irqLine());
  // The listener hears the line fall as well as rise.
  EXPECT_EQ(lineEvents.back(), std::make_pair(false, false));
}

TEST_F(IntcTest, WriteOneClearsAndZeroLeavesPendingBits) {
  intc.request(1);
  intc.request(4);
  wr("SRCPND", 0);
  // Sources 1 and 4 give 0x02 | 0x10 = 0x12. Clearing bit 4 then leaves 0x02.
  EXPECT_EQ(rd("SRCPND"), 0x12u);
  wr("SRCPND", 1u << 4);
  EXPECT_EQ(rd("SRCPND"), 0x2u);

  intc.requestSub(kSubRxd0);
  intc.requestSub(kSubTxd1);
  wr("SUBSRCPND", 1u << kSubRxd0);
  EXPECT_EQ(rd("SUBSRCPND"), 1u << kSubTxd1);
}

// INTPND latches one winner; the others wait in SRCPND and are served in turn.
TEST_F(IntcTest, IntpndHoldsOneWinnerAndTheNextFollowsItsClear) {
  wr("INTMSK", 0);
  intc.request(kIntRtc);
  intc.request(kIntTick);  // arrives second, but INTPND is taken
  EXPECT_EQ(rd("INTPND"), 1u << kIntRtc);
  EXPECT_EQ(rd("SRCPND"), (1u << kIntRtc) | (1u << kIntTick));

  // Clearing INTPND runs arbitration again, so the waiting tick is latched without a new request
  // and the line ends up high.
  acknowledge(kIntRtc);
  EXPECT_EQ(rd("INTPND"), 1u << kIntTick);
  EXPECT_EQ(rd("INTOFFSET"), static_cast<std::uint32_t>(kIntTick));
  EXPECT_TRUE(intc.irqLine());
}

TEST_F(IntcTest, HandlerLeavingItsSourcePendingIsTakenAgain) {
  wr("INTMSK", 0);
  intc.request(kIntTimer0);
  // Drops the event from the first request, so whatever is recorded afterwards comes from the
  // INTPND write.
  lineEvents.clear();
  wr("INTPND", 1u << kIntTimer0);  // SRCPND not cleared
  EXPECT_EQ(rd("INTPND"), 1u << kIntTimer0);
  EXPECT_TRUE(intc.irqLine());
  // The line stayed up, but the listener hears of the new request.
  EXPECT_FALSE(lineEvents.empty());
}

// The mask is consulted when a winner is chosen, not afterwards: a latched request keeps the line
// up until it is acknowledged.
TEST_F(IntcTest, MaskingAfterArbitrationLeavesIntpndAsItIs) {
  wr("INTMSK", 0);
  intc.request(kIntTick);
  wr("INTMSK", 0xFFFFFFFF);
  EXPECT_EQ(rd("INTPND"), 1u << kIntTick);
  EXPECT_TRUE(intc.irqLine());
  acknowledge(kIntTick);
  EXPECT_FALSE(intc.irqLine());
}

// Winner of two simultaneous requests (made while masked, then unmasked at
// once) for a given PRIORITY.
struct ArbitrationCase {
  // The text is printed on failure. a is requested before b, and in all cases but the last the
  // loser comes first, so order of arrival cannot explain the result.
  const char* what;
  std::uint32_t priority;
  int a, b;
  int winner;
};

class IntcArbitration : public IntcTest, public ::testing::WithParamInterface<ArbitrationCase> {};

TEST_P(IntcArbitration, PicksTheWinner) {
  const auto& c = GetParam();
  // INTMSK still holds its reset value here, so neither request is arbitrated until the write
  // below exposes both together.
  wr("PRIORITY", c.priority);
  intc.request(c.a);
  intc.request(c.b);
  wr("INTMSK", 0);
  EXPECT_EQ(rd("INTOFFSET"), static_cast<std::uint32_t>(c.winner)) << c.what;
}

// Puts value in the ARB_SEL field of one arbiter in an otherwise zero word. Results can be ORed
// together, and used alone they leave rotation off.
constexpr std::uint32_t sel(int arbiter, int value) { return InterruptController::kArbSel[arbiter].set(0, value); }

// Sources 4 to 9 enter ARB1 as REQ0 to REQ5. With ARB_SEL 2 the middle inputs are ranked 3, 4, 1,
// 2, so source 7 (REQ3) beats source 8 (REQ4). ARB6 ranks the leaf arbiters the same way, with
// ARB0 as its REQ0 and ARB5 as its REQ5.
INSTANTIATE_TEST_SUITE_P(
    Orders, IntcArbitration,
    ::testing::Values(
        ArbitrationCase{"reset: INT_TICK (ARB1) before INT_RTC (ARB5)", 0x7F, kIntRtc, kIntTick, kIntTick},
        ArbitrationCase{"ARB1 REQ0 before REQ5", 0, 9, 4, 4},
        ArbitrationCase{"ARB1 REQ0 before REQ1..4 whatever ARB_SEL", sel(1, 3), 8, 4, 4},
        ArbitrationCase{"ARB1 REQ4 before REQ5 whatever ARB_SEL", sel(1, 1), 9, 8, 8},
        ArbitrationCase{"ARB_SEL 0: 1234", sel(1, 0), 6, 5, 5},
        ArbitrationCase{"ARB_SEL 1: 2341", sel(1, 1), 5, 6, 6},
        ArbitrationCase{"ARB_SEL 1: REQ1 last", sel(1, 1), 5, 8, 8},
        ArbitrationCase{"ARB_SEL 2: 3412", sel(1, 2), 8, 7, 7},
        ArbitrationCase{"ARB_SEL 2: REQ4 before REQ1", sel(1, 2), 5, 8, 8},
        ArbitrationCase{"ARB_SEL 3: 4123", sel(1, 3), 5, 8, 8},
        ArbitrationCase{"ARB_SEL 3: REQ1 before REQ3", sel(1, 3), 7, 5, 5},
        ArbitrationCase{"ARB0 inputs are sources 0..3 on REQ1..4", sel(0, 3), 0, 3, 3},
        ArbitrationCase{"ARB5 inputs are sources 28..31 on REQ1..4", sel(5, 1), 28, 29, 29},
        ArbitrationCase{"ARB6 REQ0 (ARB0) before everything", sel(6, 3), 27, 3, 3},
        ArbitrationCase{"ARB6 REQ5 (ARB5) after everything", sel(6, 1), 31, 22, 22},
        ArbitrationCase{"ARB6 ARB_SEL 1: ARB2 before ARB1", sel(6, 1), 4, 10, 10},
        ArbitrationCase{"ARB6 ARB_SEL 3: ARB4 before ARB1", sel(6, 3), 4, 22, 22},
        ArbitrationCase{"ARB_SEL of another arbiter does not matter", sel(2, 1), 5, 6, 5}));

// PRIORITY after serving one source from the reset setting (every arbiter
// rotating, every ARB_SEL 0): the leaf and ARB6 each put the served request last.
struct RotationCase {
  int source;
  std::uint32_t priority;
};

class IntcRotation : public IntcTest, public ::testing::WithParamInterface<RotationCase> {};

// PRIORITY is read after a single service, so the value shows exactly one rotation step in the
// leaf arbiter and in ARB6.
TEST_P(IntcRotation, ServingARequestRotatesItsArbiters) {
  const auto& c = GetParam();
  intc.request(c.source);
  wr("INTMSK", 0);
  EXPECT_EQ(rd("INTOFFSET"), static_cast<std::uint32_t>(c.source));
  EXPECT_EQ(rd("PRIORITY"), c.priority) << "source " << c.source;
}

// Serving REQ1 to REQ4 stores the input number modulo 4; REQ0 and REQ5 have fixed ranks and change
// nothing. Source 13 is REQ3 of ARB2, which gives sel(2, 3), and ARB2 is REQ2 of ARB6, which gives
// sel(6, 2).
INSTANTIATE_TEST_SUITE_P(
    FromReset, IntcRotation,
    ::testing::Values(RotationCase{0, 0x7F | sel(0, 1)},             // ARB0 REQ1 -> 1; ARB6 REQ0
                      RotationCase{4, 0x7F | sel(6, 1)},             // ARB1 REQ0: leaf unchanged
                      RotationCase{5, 0x7F | sel(1, 1) | sel(6, 1)}, // REQ1 -> 1
                      RotationCase{6, 0x7F | sel(1, 2) | sel(6, 1)}, // REQ2 -> 2
                      RotationCase{7, 0x7F | sel(1, 3) | sel(6, 1)}, // REQ3 -> 3
                      RotationCase{8, 0x7F | sel(6, 1)},             // REQ4 -> 0
                      RotationCase{9, 0x7F | sel(6, 1)},             // REQ5: leaf unchanged
                      RotationCase{13, 0x7F | sel(2, 3) | sel(6, 2)},
                      RotationCase{19, 0x7F | sel(3, 3) | sel(6, 3)},
                      RotationCase{24, 0x7F | sel(4, 2)},            // ARB6 REQ4 -> 0
                      RotationCase{30, 0x7F | sel(5, 3)}));          // ARB6 REQ5: unchanged

// Source 6 would move both ARB1 and ARB6 if the mode bits were set, so a PRIORITY of zero shows
// that neither rotated.
TEST_F(IntcTest, RotationIsOffWithoutArbMode) {
  wr("PRIORITY", 0);
  intc.request(6);
  wr("INTMSK", 0);
  EXPECT_EQ(rd("PRIORITY"), 0u);
}

// Source 5 is latched on arrival and moves ARB1 to order 2341, so 6 follows. That gives 3412 and
// 7, then 4123, where REQ4 is idle and 5 wins again.
TEST_F(IntcTest, RotationServesEqualRequestsInTurn) {
  wr("INTMSK", 0);
  for (int source : {5, 6, 7}) intc.request(source);
  std::vector<int> served;
  for (int i = 0; i < 5; ++i) {
    const int s = static_cast<int>(rd("INTOFFSET"));
    served.push_back(s);
    wr("INTPND", 1u << s);  // SRCPND left set: each request stays pending
  }
  EXPECT_EQ(served, (std::vector<int>{5, 6, 7, 5, 6}));
}

TEST_F(IntcTest, FiqSourceBypassesArbitrationAndIntpnd) {
  wr("INTMOD", 1u << kIntTimer0);
  wr("INTMSK", 0);
  intc.request(kIntTimer0);
  EXPECT_TRUE(intc.fiqLine());
  EXPECT_FALSE(intc.irqLine());
  EXPECT_EQ(rd("INTPND"), 0u);
  EXPECT_EQ(lineEvents.back(), std::make_pair(false, true));

  intc.request(kIntTick);  // an IRQ source is arbitrated alongside
  EXPECT_EQ(rd("INTPND"), 1u << kIntTick);
  EXPECT_TRUE(intc.irqLine());

  // A FIQ has no INTPND bit to clear, so clearing the source alone drops its line.
  wr("SRCPND", 1u << kIntTimer0);
  EXPECT_FALSE(intc.fiqLine());
}

// INTMOD does not override INTMSK: a masked FIQ source stays pending in SRCPND, and unmasking it
// raises the line without a second request.
TEST_F(IntcTest, MaskedFiqSourceKeepsTheLineDown) {
  wr("INTMOD", 1u << kIntTimer0);
  intc.request(kIntTimer0);
  EXPECT_FALSE(intc.fiqLine());
  wr("INTMSK", ~(1u << kIntTimer0));
  EXPECT_TRUE(intc.fiqLine());
  EXPECT_TRUE(intc.wakeRequest());
}

// sub is a bit number in SUBSRCPND and INTSUBMSK; parent is the bit number it sets in SRCPND.
struct SubSourceCase {
  int sub;
  int parent;
};

class IntcSubSource : public IntcTest, public ::testing::WithParamInterface<SubSourceCase> {};

TEST_P(IntcSubSource, UnmaskedPendingSubSourceSetsItsParent) {
  const auto& c = GetParam();
  intc.requestSub(c.sub);
  EXPECT_EQ(rd("SUBSRCPND"), 1u << c.sub);
  EXPECT_EQ(rd("SRCPND"), 0u) << "masked in INTSUBMSK";
  // Clearing the mask bit passes the pending sub-source on to its parent. INTMSK stays closed, so
  // the effect is seen in SRCPND alone.
  wr("INTSUBMSK", 0x7FFF & ~(1u << c.sub));
  EXPECT_EQ(rd("SRCPND"), 1u << c.parent);
}

INSTANTIATE_TEST_SUITE_P(
    Parents, IntcSubSource,
    ::testing::Values(SubSourceCase{kSubRxd0, 28}, SubSourceCase{kSubTxd0, 28}, SubSourceCase{kSubErr0, 28},
                      SubSourceCase{kSubRxd1, 23}, SubSourceCase{kSubTxd1, 23}, SubSourceCase{kSubErr1, 23},
                      SubSourceCase{kSubRxd2, 15}, SubSourceCase{kSubTxd2, 15}, SubSourceCase{kSubErr2, 15},
                      SubSourceCase{kSubTc, 31}, SubSourceCase{kSubAdc, 31}, SubSourceCase{kSubCamC, 6},
                      SubSourceCase{kSubCamP, 6}, SubSourceCase{kSubWdt, 9}, SubSourceCase{kSubAc97, 9}));

// A pending, unmasked sub-source acts like a level on its parent: the parent bit comes back as
// long as the sub-source bit is set. A handler therefore has to clear SUBSRCPND before SRCPND and
// INTPND.
TEST_F(IntcTest, SubSourceHoldsItsParentUntilClearedFirst) {
  wr("INTSUBMSK", 0x7FFF & ~(1u << kSubRxd0));
  wr("INTMSK", ~(1u << kIntUart0));
  intc.requestSub(kSubRxd0);
  EXPECT_EQ(rd("INTPND"), 1u << kIntUart0);

  // Clearing the parent while the sub-source is still pending does not stick.
  acknowledge(kIntUart0);
  EXPECT_EQ(rd("SRCPND"), 1u << kIntUart0);
  EXPECT_EQ(rd("INTPND"), 1u << kIntUart0);

  wr("SUBSRCPND", 1u << kSubRxd0);
  acknowledge(kIntUart0);
  EXPECT_EQ(rd("SRCPND"), 0u);
  EXPECT_FALSE(intc.irqLine());
}

// INTSUBMSK keeps 15 bits, one per sub-source. PRIORITY keeps 21: seven mode bits and seven
// two-bit ARB_SEL fields.
TEST_F(IntcTest, RegisterWidthsAreKept) {
  wr("INTSUBMSK", 0xFFFFFFFF);
  EXPECT_EQ(rd("INTSUBMSK"), 0x7FFFu);
  wr("PRIORITY", 0xFFFFFFFF);
  EXPECT_EQ(rd("PRIORITY"), 0x1FFFFFu);
}

TEST_F(IntcTest, ClearingAnEmptyIntpndChangesNothing) {
  wr("INTMSK", 0);
  intc.request(kIntRtc);
  // Writing a one to a bit that is not set in INTPND neither releases the latched winner nor
  // produces a diagnostic.
  wr("INTPND", 1u << kIntTick);  // the wrong bit: the winner stays
  EXPECT_EQ(rd("INTPND"), 1u << kIntRtc);
  EXPECT_TRUE(intc.irqLine());
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(IntcTest, WritingIntoffsetIsReportedAndIgnored) {
  wr("INTMSK", 0);
  intc.request(kIntRtc);
  // Zero differs from the latched offset, so a write that got through would show in the read
  // below.
  wr("INTOFFSET", 0);
  EXPECT_TRUE(diagnostics.contains("INTOFFSET, which is read-only"));
  EXPECT_EQ(rd("INTOFFSET"), static_cast<std::uint32_t>(kIntRtc));
  EXPECT_EQ(rd("INTPND"), 1u << kIntRtc);
}

// 32 and 15 are the first numbers past the valid ranges, 0 to 31 for sources and 0 to 14 for
// sub-sources.
TEST_F(IntcTest, SourceOutsideTheControllerIsRefused) {
  EXPECT_THROW(intc.request(32), std::out_of_range);
  EXPECT_THROW(intc.requestSub(15), std::out_of_range);
}

}  // namespace
}  // namespace s3c2440
