// The core at its edges: Thumb code takes the board time of the
// instructions it runs, 64 MiB of straight-line code and far more blocks
// than the translation buffer holds run through, and self-modifying code
// runs what it wrote.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "guest_program.h"

namespace s3c2440 {
namespace {

constexpr std::uint64_t kCoreHz = 12'000'000;  // Fin, before any PLL set-up

class CoreEdges : public BoardTest {
 protected:
  // Enters Thumb state with a bx, then runs these halfwords; returns with
  // the core at the first of them, in Thumb state.
  void thumb(const std::vector<std::uint16_t>& code) {
    guest::Asm a(kProgram);
    guest::thumbCode(a, code);
    program(a.words());
    ASSERT_EQ(runFor(2).reason, StopReason::InstructionLimit);
    ASSERT_TRUE(board.cpu().cpsr() & kCpsrThumb);
    ASSERT_EQ(board.cpu().pc(), kProgram + 8);
    startRetired = board.instructionsRetired();
    startTime = board.now();
  }
  std::uint64_t startRetired = 0;
  Time startTime = 0;
};

struct ThumbLoop {
  const char* name;
  std::vector<std::uint16_t> code;
  unsigned instructionsPerPass;
};

class ThumbCounting : public CoreEdges, public ::testing::WithParamInterface<ThumbLoop> {};

// r1 counts the passes: after N instructions it holds N / (instructions a
// pass), and board time is N core cycles.
TEST_P(ThumbCounting, EachInstructionTakesOneCycle) {
  thumb(GetParam().code);
  const std::uint64_t n = 600'000;
  const Stop stop = runFor(n);
  ASSERT_EQ(stop.reason, StopReason::InstructionLimit) << stop.message;
  EXPECT_EQ(board.instructionsRetired() - startRetired, n);
  EXPECT_EQ(board.cpu().reg(1), n / GetParam().instructionsPerPass);
  EXPECT_EQ(board.now() - startTime, n * kSecond / kCoreHz);
  EXPECT_TRUE(board.cpu().cpsr() & kCpsrThumb);
}

INSTANTIATE_TEST_SUITE_P(Loops, ThumbCounting,
                         ::testing::Values(ThumbLoop{"TwoInstructions", {0x3101, 0xE7FD}, 2},  // adds r1,#1; b .-2
                                           ThumbLoop{"ThreeInstructions", {0x3101, 0x3201, 0xE7FC}, 3},
                                           ThumbLoop{"FourInstructions", {0x3101, 0x3201, 0x3301, 0xE7FB}, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Thumb branch to itself is a core that spins: time goes on to the limit
// and its instructions are counted.
TEST_F(CoreEdges, ThumbBranchToSelfLetsTimeGoOn) {
  thumb({0xE7FE});
  RunLimits limits;
  limits.until = startTime + 3 * kSecond;
  const Stop stop = board.run(limits);
  EXPECT_EQ(stop.reason, StopReason::TimeLimit);
  EXPECT_EQ(stop.time, startTime + 3 * kSecond);
  EXPECT_EQ(board.instructionsRetired() - startRetired, 3 * kCoreHz);
  EXPECT_EQ(board.cpu().pc(), kProgram + 8);
}

// 64 MiB of NOPs, then a branch to itself: every one runs, one a cycle.
TEST_F(CoreEdges, SixtyFourMebibytesOfStraightLineCodeRunThrough) {
  board.memctl().prepareAsLoader();
  board.advanceIdle(board.now());  // let the executor see SDRAM set up
  board.fillSdram(guest::kNop);
  const std::uint32_t last = Board::kSdramBase + Board::kSdramSize - 4;
  board.write32(last, kBranchToSelf);
  board.cpu().setPc(Board::kSdramBase);
  RunLimits limits;
  limits.breakpoint = last;
  limits.until = 10 * kSecond;
  const Stop stop = board.run(limits);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(stop.pc, last);
  EXPECT_EQ(board.instructionsRetired(), Board::kSdramSize / 4 - 1);
}

// Far more small blocks than the translation buffer holds, run in stretches
// that stop at uneven instruction counts (each stop cuts a block short): the
// buffer fills again and again, and the engine must never fill it mid-run
// (Unicorn 2.1.1 then crashes chaining into a flushed block).
TEST_F(CoreEdges, ManyMoreBlocksThanTheTranslationBufferHoldsRunThrough) {
  board.memctl().prepareAsLoader();
  board.advanceIdle(board.now());
  constexpr std::uint32_t kBlocks = 3 << 16;  // add r0, r0, #1; b next: 196,608 blocks
  std::vector<std::uint32_t> chain;
  for (std::uint32_t i = 0; i < kBlocks; ++i) chain.insert(chain.end(), {0xE2800001, 0xEAFFFFFF});
  chain.push_back(kBranchToSelf);
  board.writeMemory(Board::kSdramBase, chain.data(), chain.size() * 4);
  board.cpu().setPc(Board::kSdramBase);
  std::uint64_t done = 0;
  for (std::uint64_t stretch = 1; done < 2 * kBlocks; stretch = stretch * 7 % 1999 + 1) {
    ASSERT_EQ(runFor(stretch).reason, StopReason::InstructionLimit);
    done += stretch;
    ASSERT_EQ(board.instructionsRetired(), done);
  }
  EXPECT_EQ(board.cpu().reg(0), kBlocks) << "every add ran once";
}

// A run without a time limit ends where board time ends, an hour short of
// the end of 64-bit picoseconds, with the watchdog's time-outs still coming:
// nothing is scheduled past the end and wraps around.
TEST_F(CoreEdges, ARunWithoutATimeLimitStopsWhereBoardTimeEnds) {
  program({kBranchToSelf});
  board.advanceIdle(kEndOfTime - 10 * kSecond);
  board.watchdog().write(0x08, 4, 0x8000);  // WTCNT, and WTDAT for each reload: 43.7 ms at 12 MHz / 16
  board.watchdog().write(0x04, 4, 0x8000);
  board.watchdog().write(0x00, 4, 0x24);  // WTCON: on, interrupt, no reset
  const Stop stop = board.run(RunLimits{});
  EXPECT_EQ(stop.reason, StopReason::TimeLimit) << stop.message;
  EXPECT_GE(stop.time, kEndOfTime);
  EXPECT_LT(stop.time, kEndOfTime + kMicrosecond);
  EXPECT_NE(stop.message.find("board time ends at 18443144 s"), std::string::npos) << stop.message;
}

// The guest stores a new instruction over one it ran before, then runs it again.
TEST_F(CoreEdges, SelfModifyingCodeRunsWhatItWrote) {
  constexpr std::uint32_t kSram = Board::kSramBase;
  const std::uint32_t target = kSram + 0x40;
  // A routine at `target` (r1 += 1) called twice with mov lr, pc / mov pc, r2,
  // its first instruction rewritten between the calls.
  guest::Asm p(kSram);
  p.ldr(2, target).ldr(3, 0xE2811010).mov(1, 0);
  p.word(0xE1A0E00F).word(0xE1A0F002);  // mov lr, pc; mov pc, r2   (call: r1 += 1)
  p.str(3, 2);                          // the routine's first instruction becomes add r1, r1, #16
  p.word(0xE1A0E00F).word(0xE1A0F002);  // call it again
  p.spin();
  const auto words = p.words();
  ASSERT_LT(words.size() * 4, 0x40u);
  board.writeMemory(kSram, words.data(), words.size() * 4);
  const std::uint32_t routine[] = {0xE2811001, 0xE1A0F00E};  // add r1, r1, #1; mov pc, lr
  board.writeMemory(target, routine, sizeof routine);
  board.cpu().setPc(kSram);
  const std::uint32_t end = kSram + 4 * static_cast<std::uint32_t>(words.size() - 1 - 2);  // the spin, before the pool
  const Stop stop = runTo(end);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(board.cpu().reg(1), 1u + 16u);
  EXPECT_EQ(board.read32(target), 0xE2811010u);
}

// A block that ends with an MSR of an immediate sets the mode the immediate
// holds, and the observer is told so without reading the core; where that
// does not hold (in User mode, a condition that fails, an immediate that is
// no mode, an abort before the MSR ran) the observer must still hear what
// the core did, at the instruction it did it. The truth: the same program
// run a step at a time on a board nobody observes.
struct MsrCase {
  const char* name;
  std::vector<std::uint32_t> code;
  std::size_t steps;
  bool endsInSwi = false;
};
void PrintTo(const MsrCase& c, std::ostream* os) { *os << c.name; }

class KnownModes : public CoreEdges, public ::testing::WithParamInterface<MsrCase> {};

TEST_P(KnownModes, TheObserverHearsWhatTheCoreDid) {
  using Heard = std::vector<std::pair<std::uint64_t, Mode>>;
  Board stepped;
  stepped.diagnostics().setEcho(false);
  for (std::uint32_t v = 0; v < 0x20; v += 4) stepped.write32(v, kBranchToSelf);
  stepped.writeMemory(kProgram, GetParam().code.data(), GetParam().code.size() * 4);
  stepped.cpu().setPc(kProgram);
  Heard truth{{0, stepped.cpu().mode()}};
  for (std::size_t i = 0; i < GetParam().steps; ++i) {
    RunLimits one;
    one.instructions = 1;
    stepped.run(one);
    if (stepped.cpu().mode() != truth.back().second) truth.emplace_back(stepped.instructionsRetired(), stepped.cpu().mode());
  }
  ASSERT_GT(truth.size(), 1u) << "the program changes no mode";
  // A SWI is taken once it has retired; a step ends before the entry,
  // which the next step makes and then runs the vector's first instruction.
  if (GetParam().endsInSwi) --truth.back().first;

  Heard heard;
  board.setModeObserver([&](Time, Mode m) { heard.emplace_back(board.instructionsRetired(), m); });
  program(GetParam().code);
  ASSERT_EQ(runFor(GetParam().steps).reason, StopReason::InstructionLimit);
  EXPECT_EQ(heard, truth);
}

INSTANTIATE_TEST_SUITE_P(
    Msr, KnownModes,
    ::testing::Values(
        MsrCase{"InEveryCase",
                {0xE321F0D2,    // msr cpsr_c, #0xd2 (IRQ), a block of its own
                 0xE3A00000,    // mov r0, #0
                 0xE321F0D3,    // msr cpsr_c, #0xd3 (Supervisor), at the end of a block of two
                 0xE3B00000,    // movs r0, #0 (Z set)
                 0x1321F0D7,    // msrne cpsr_c, #0xd7: not taken
                 0xE321F0D5,    // msr cpsr_c, #0xd5: no mode the core has
                 0xE321F0D3,    // msr cpsr_c, #0xd3
                 0xE321F0D0,    // msr cpsr_c, #0xd0 (User)
                 0xE321F0D3,    // msr cpsr_c, #0xd3: ignored in User mode
                 0xE1A00000,    // nop
                 0xEF000000,    // swi 0 (Supervisor; the vector spins)
                 kBranchToSelf},
                40, true},
        MsrCase{"AnExceptionReturnOfAnImmediate",
                {0xE361F0D1,    // msr spsr_c, #0xd1 (FIQ)
                 0xE59F1004,    // ldr r1, =0x127
                 0xE251F013,    // subs pc, r1, #0x13: the mode is the SPSR's, not 0x13's
                 0xE1A00000,    // (skipped)
                 0x00000127,
                 0xE1A00000,    // nop
                 kBranchToSelf},
                20},
        MsrCase{"AfterAnAbortInItsBlock",
                {0xE321F0D1,    // msr cpsr_c, #0xd1 (FIQ)
                 0xE3A01202,    // mov r1, #0x20000000 (nothing is fitted there)
                 0xE5910000,    // ldr r0, [r1]: a data abort (the vector spins)
                 0xE321F0D2,    // msr cpsr_c, #0xd2: never runs
                 kBranchToSelf},
                20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3c2440

namespace s3c2440 {
namespace {

// An abort loop that walks its pointer: one instruction of one block faults
// again and again, each time at another address, and each report says its
// own address (what was learnt about the instruction is not its message).
TEST_F(CoreEdges, RepeatedAbortsOfOneInstructionReportTheirOwnAddresses) {
  board.write32(0x10, 0xE25EF004);  // data abort: subs pc, lr, #4 (on to the next instruction)
  program({0xE3A01206,              // mov r1, #0x60000000 (nothing fitted)
           0xE5810000,              // str r0, [r1]
           0xE2811004,              // add r1, r1, #4
           0xEAFFFFFC});            // b to the store
  runFor(4 * 10);
  for (const char* address : {"0x60000000", "0x60000004", "0x60000008", "0x6000000c"})
    EXPECT_TRUE(board.diagnostics().contains(fmt::format("32-bit write at {} by the instruction at", address)))
        << address;
  EXPECT_EQ(board.diagnostics().count("32-bit write at 0x60000004"), 1u);
}

}  // namespace
}  // namespace s3c2440

namespace s3c2440 {
namespace {

// An observer of the mode hears every change, whichever instruction makes
// it (an MSR, a MOVS PC, an LDM with ^), each followed by a block that does
// not change the mode and then by another change: a change the observer
// did not look for would be lost.
TEST_F(CoreEdges, AModeObserverHearsEveryWayTheModeChanges) {
  std::vector<Mode> heard;
  board.setModeObserver([&heard](Time, Mode m) { heard.push_back(m); });
  program({0xE321F0D2,    // msr cpsr_c, #0xd2 (IRQ)
           0xE1A00000,    // nop
           0xE321F0D3,    // msr cpsr_c, #0xd3 (Supervisor)
           0xE361F0D1,    // msr spsr_c, #0xd1 (FIQ)
           0xE28FE004,    // add lr, pc, #4
           0xE1B0F00E,    // movs pc, lr
           0xE1A00000,    // (skipped)
           0xE1A00000,    // nop
           0xE361F0D7,    // msr spsr_c, #0xd7 (Abort)
           0xE59FD018,    // ldr sp, =0x40000100
           0xE28F0008,    // add r0, pc, #8
           0xE58D0000,    // str r0, [sp]
           0xE8DD8000,    // ldmia sp, {pc}^
           0xE1A00000,    // (skipped)
           0xE1A00000,    // nop
           0xE321F0D3,    // msr cpsr_c, #0xd3 (Supervisor)
           kBranchToSelf,
           0x40000100});
  runTo(kProgram + 0x40);
  EXPECT_EQ(heard, (std::vector<Mode>{Mode::Supervisor, Mode::Irq, Mode::Supervisor, Mode::Fiq, Mode::Abort,
                                      Mode::Supervisor}));
}

}  // namespace
}  // namespace s3c2440
