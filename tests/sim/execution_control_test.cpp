// Exact execution control on small programs: stops after exactly N
// instructions wherever they fall in a block, single steps that reach the
// same state at the same instant as a free run, breakpoints anywhere,
// watchpoints on every kind of memory, and an interrupt that ends a wait
// for interrupt taken at the instant it is raised.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace s3c2440 {
namespace {

constexpr std::uint32_t kAddR0 = 0xE2800001;  // add r0, r0, #1

std::vector<std::uint32_t> straightLine(int adds) {
  std::vector<std::uint32_t> words(adds, kAddR0);
  words.push_back(kBranchToSelf);
  return words;
}

// The instant instruction `n` starts, for the board's clock after reset.
Time instantOf(const Board& b, std::uint64_t n) { return cyclesToTime(n, b.coreClock()); }

class ExactStops : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExactStops, RunStopsAfterExactlyNInstructionsWhereverTheyFallInABlock) {
  const int n = GetParam();
  program(straightLine(16));
  board.cpu().setReg(0, 0);
  const Stop stop = runFor(n);
  ASSERT_EQ(stop.reason, StopReason::InstructionLimit);
  const int adds = std::min(n, 16);
  EXPECT_EQ(board.cpu().reg(0), static_cast<std::uint32_t>(adds));
  EXPECT_EQ(stop.pc, kProgram + 4 * static_cast<std::uint32_t>(adds));
  EXPECT_EQ(board.cpu().pc(), stop.pc) << "the next run starts where this one stopped";
  EXPECT_EQ(stop.instructions, static_cast<std::uint64_t>(n));
  EXPECT_NEAR(static_cast<double>(stop.time), static_cast<double>(instantOf(board, n)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Counts, ExactStops, ::testing::Values(1, 2, 7, 15, 16, 17, 40));

// A loop with a call, a load, a store and a peripheral read: stepping it
// one instruction at a time and running it freely to the same count give
// the same registers at the same instant, count after count.
TEST(SteppingMatchesAFreeRun, SameRegistersAndTimeAtEveryCount) {
  const std::vector<std::uint32_t> loop = {
      0xE3A01101,  // 0x100 mov  r1, #0x40000000    SRAM
      0xE3A04205,  // 0x104 mov  r4, #0x50000000    UART0
      0xE3A02000,  // 0x108 mov  r2, #0
      0xE2822003,  // 0x10C add  r2, r2, #3        (loop)
      0xE5812010,  // 0x110 str  r2, [r1, #0x10]
      0xE5913010,  // 0x114 ldr  r3, [r1, #0x10]
      0xE5945010,  // 0x118 ldr  r5, [r4, #0x10]   UTRSTAT0
      0xEB000002,  // 0x11C bl   0x12C
      0xE3520C01,  // 0x120 cmp  r2, #0x100
      0xBAFFFFF8,  // 0x124 blt  0x10C
      kBranchToSelf,  // 0x128
      0xE0866003,  // 0x12C add  r6, r6, r3        (called)
      0xE12FFF1E,  // 0x130 bx   lr
  };
  struct State {
    std::array<std::uint32_t, 16> r;
    std::uint32_t cpsr;
    Time time;
    bool operator==(const State&) const = default;
  };
  auto stateOf = [](Board& b) {
    State s{};
    for (int n = 0; n < 16; ++n) s.r[n] = b.cpu().reg(n);
    s.cpsr = b.cpu().cpsr();
    s.time = b.now();
    return s;
  };
  struct Bench : BoardTest {
    void TestBody() override {}
    using BoardTest::board, BoardTest::program, BoardTest::runFor;
  };
  Bench stepped;
  stepped.program(loop);
  std::vector<State> steps;
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(stepped.board.control().step().reason, StopReason::InstructionLimit);
    steps.push_back(stateOf(stepped.board));
  }
  // Free runs of uneven lengths stop on every kind of instruction boundary.
  Bench free;
  free.program(loop);
  std::uint64_t done = 0;
  for (std::uint64_t chunk = 1; done + chunk <= steps.size(); chunk = chunk % 23 + 5) {
    ASSERT_EQ(free.runFor(chunk).reason, StopReason::InstructionLimit);
    done += chunk;
    ASSERT_EQ(stateOf(free.board), steps[done - 1]) << "after " << done << " instructions";
  }
}

TEST_F(BoardTest, BreakpointsStopBeforeTheirInstructionAnywhereInABlock) {
  program(straightLine(12));
  board.cpu().setReg(0, 0);
  for (std::uint32_t at : {0x108u, 0x114u, 0x11Cu}) board.control().addBreakpoint(at);
  for (std::uint32_t at : {0x108u, 0x114u, 0x11Cu}) {
    const Stop stop = board.run({.until = kSecond});
    ASSERT_EQ(stop.reason, StopReason::Breakpoint);
    EXPECT_EQ(stop.pc, at);
    EXPECT_EQ(board.cpu().reg(0), (at - kProgram) / 4) << "the instruction at the breakpoint has not run";
    EXPECT_EQ(stop.instructions, (at - kProgram) / 4);
  }
  board.control().removeBreakpoint(0x11C);
  board.cpu().setPc(kProgram);
  board.control().removeBreakpoint(0x108);
  EXPECT_EQ(board.run({.until = board.now() + kSecond}).pc, 0x114u) << "removed breakpoints do not stop";
}

struct WatchCase {
  const char* name;
  std::uint32_t base;      // put in r1 by the program's first instruction
  std::uint32_t access;    // the accessing instruction, at 0x108
  std::uint32_t watched;   // watched address
  WatchKind kind;
  bool hit;
  bool write;
};

// mov r1, #base; mov r0, #0x41; <access>; mov r2, #1; b .
class Watchpoints : public BoardTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(Watchpoints, StopRightAfterTheAccessingInstruction) {
  const WatchCase& c = GetParam();
  board.memctl().prepareAsLoader();  // SDRAM set up
  const std::uint32_t movBase = c.base == Board::kSdramBase ? 0xE3A01203u   // mov r1, #0x30000000
                                : c.base == Board::kSramBase ? 0xE3A01101u  // mov r1, #0x40000000
                                                             : 0xE3A01205u;  // mov r1, #0x50000000
  program({movBase, 0xE3A00041, c.access, 0xE3A02001, kBranchToSelf});
  board.cpu().setReg(2, 0);
  board.control().addWatchpoint(c.watched, 4, c.kind);
  const Stop stop = runTo(0x110);
  if (!c.hit) {
    EXPECT_EQ(stop.reason, StopReason::Breakpoint);
    EXPECT_FALSE(stop.watch);
    return;
  }
  ASSERT_EQ(stop.reason, StopReason::Watchpoint);
  ASSERT_TRUE(stop.watch);
  EXPECT_EQ(stop.watch->pc, 0x108u) << "the accessing instruction";
  EXPECT_EQ(stop.watch->write, c.write);
  EXPECT_EQ(stop.watch->address - c.watched, 0u);
  EXPECT_EQ(stop.pc, 0x10Cu) << "stopped after the access, before the next instruction";
  EXPECT_EQ(stop.instructions, 3u);
  EXPECT_EQ(board.cpu().reg(2), 0u);
  board.control().removeWatchpoint(c.watched, 4, c.kind);
  EXPECT_EQ(runTo(0x110).reason, StopReason::Breakpoint) << "the run goes on once the watchpoint is gone";
  EXPECT_EQ(board.cpu().reg(2), 1u);
}

constexpr std::uint32_t kStr = 0xE5810100;   // str  r0, [r1, #0x100]
constexpr std::uint32_t kLdr = 0xE5910100;   // ldr  r0, [r1, #0x100]
constexpr std::uint32_t kStrbUtxh = 0xE5C10020;  // strb r0, [r1, #0x20]
constexpr std::uint32_t kLdrbUtxh = 0xE5D10020;  // ldrb r0, [r1, #0x20]

INSTANTIATE_TEST_SUITE_P(
    Memories, Watchpoints,
    ::testing::Values(
        WatchCase{"SdramWrite", Board::kSdramBase, kStr, 0x30000100, WatchKind::Write, true, true},
        WatchCase{"SdramRead", Board::kSdramBase, kLdr, 0x30000100, WatchKind::Read, true, false},
        WatchCase{"SdramReadIsNoWrite", Board::kSdramBase, kLdr, 0x30000100, WatchKind::Write, false, false},
        WatchCase{"SdramElsewhere", Board::kSdramBase, kStr, 0x30000104, WatchKind::Access, false, false},
        WatchCase{"SramWrite", Board::kSramBase, kStr, 0x40000100, WatchKind::Access, true, true},
        WatchCase{"SramRead", Board::kSramBase, kLdr, 0x40000100, WatchKind::Access, true, false},
        WatchCase{"Utxh0Write", 0x50000000, kStrbUtxh, 0x50000020, WatchKind::Write, true, true},
        WatchCase{"Utxh0Read", 0x50000000, kLdrbUtxh, 0x50000020, WatchKind::Read, true, false},
        WatchCase{"Utxh0WriteIsNoRead", 0x50000000, kStrbUtxh, 0x50000020, WatchKind::Read, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that ends a wait for interrupt, with IRQs enabled in the CPSR:
// the handler's first instruction runs at the instant of the request.
struct WaitCase {
  const char* name;
  std::vector<std::uint32_t> wait;  // the instructions that make the core wait, from 0x100
};

class InterruptEndsAWait : public BoardTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(InterruptEndsAWait, HandlerRunsAtTheInstantOfTheRequest) {
  std::vector<std::uint32_t> code = GetParam().wait;
  const auto resume = kProgram + 4 * static_cast<std::uint32_t>(code.size());
  code.push_back(0xE3A02001);  // mov r2, #1: the instruction after the wait
  code.push_back(kBranchToSelf);
  program(code);
  board.cpu().setCpsr(0x13);  // Supervisor mode, IRQ and FIQ enabled
  board.intc().write(0x08, 4, ~(1u << kIntTick));  // INTMSK: only the tick
  const Time request = 3 * kMillisecond + 7 * kNanosecond;
  Event tick("test tick", [this](Time) { board.intc().request(kIntTick); });
  board.scheduler().schedule(tick, request);

  const Stop stop = runTo(0x18);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(board.cpu().mode(), Mode::Irq);
  EXPECT_EQ(board.cpu().lr(), resume + 4) << "returns to the instruction after the wait";
  EXPECT_EQ(board.cpu().reg(2), 0u);
  EXPECT_GE(stop.time, request);
  EXPECT_LE(stop.time - request, instantOf(board, 1)) << "within one instruction of the request";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, InterruptEndsAWait,
    ::testing::Values(WaitCase{"WaitForInterrupt", {0xEE070F90}},  // mcr p15, 0, r0, c7, c0, 4
                      // mov r1, #0x4C000000; ldr r0, [r1, #0xC]; orr r0, r0, #4; str r0, [r1, #0xC] (CLKCON
                      // IDLE); b +0. What a write starts is seen at the end of its block: the branch ends it.
                      WaitCase{"ClkconIdle", {0xE3A01313, 0xE591000C, 0xE3800004, 0xE581000C, 0xEAFFFFFF}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3c2440

namespace s3c2440 {
namespace {

// The guest starts PWM timer 0 and counts in a loop with no bus access: the
// timer's interrupt, an event the guest's own write scheduled, is taken at
// the same instruction and instant in a free run as one step at a time.
TEST(EventsAGuestSchedules, AreTakenAtTheSameInstantFreeOrStepped) {
  const std::vector<std::uint32_t> code = {
      0xE3A01451,  // 0x100 mov  r1, #0x51000000   PWM timer
      0xE3A00064,  // 0x104 mov  r0, #100
      0xE581000C,  // 0x108 str  r0, [r1, #0xC]    TCNTB0
      0xE3A00002,  // 0x10C mov  r0, #2
      0xE5810008,  // 0x110 str  r0, [r1, #8]      TCON: manual update
      0xE3A00001,  // 0x114 mov  r0, #1
      0xE5810008,  // 0x118 str  r0, [r1, #8]      TCON: start
      0xE3A02801,  // 0x11C mov  r2, #0x10000
      0xE2522001,  // 0x120 subs r2, r2, #1
      0x1AFFFFFD,  // 0x124 bne  0x120
      kBranchToSelf,  // 0x128
  };
  struct Bench : BoardTest {
    void TestBody() override {}
    using BoardTest::board, BoardTest::program, BoardTest::runTo, BoardTest::runFor;
  };
  auto prepared = [&](Bench& b) {
    b.program(code);
    b.board.cpu().setCpsr(0x13);  // IRQs enabled
    b.board.intc().write(0x08, 4, ~(1u << kIntTimer0));  // INTMSK: only timer 0
  };
  Bench free;
  prepared(free);
  const Stop freeStop = free.runTo(0x18);
  ASSERT_EQ(freeStop.reason, StopReason::Breakpoint);
  ASSERT_NE(free.board.cpu().reg(2), 0u) << "the interrupt came during the loop";

  // A step that starts where an interrupt is due enters it and runs the
  // handler's first instruction (here the vector's branch to itself).
  ASSERT_EQ(free.runFor(1).reason, StopReason::InstructionLimit);
  Bench stepped;
  prepared(stepped);
  while (stepped.board.cpu().pc() != 0x18) ASSERT_EQ(stepped.board.control().step().reason, StopReason::InstructionLimit);
  EXPECT_EQ(stepped.board.instructionsRetired(), freeStop.instructions + 1);
  EXPECT_EQ(stepped.board.now(), free.board.now());
  EXPECT_EQ(stepped.board.cpu().lr(), free.board.cpu().lr());
  EXPECT_EQ(stepped.board.cpu().reg(2), free.board.cpu().reg(2));
}

}  // namespace
}  // namespace s3c2440
