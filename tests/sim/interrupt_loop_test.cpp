// Interrupt storms: timer 0 with count 0 requests its interrupt at every
// counter clock, and the handlers below never clear the request. Where a
// round of the storm changes nothing (the proof in core/interrupt_loop.h),
// time jumps over whole rounds; a run that skips must end every stop with
// the same registers, instruction count and board time as one that runs
// every instruction, watchdog resets included.
#include <gtest/gtest.h>

#include "core/board.h"
#include "guest_program.h"

namespace s3c2440 {
namespace {

using guest::Asm;
using guest::lr;
using guest::pc;
using guest::sp;

constexpr std::uint32_t kHandler = 0x80, kStart = 0x100;
constexpr std::uint32_t kTcnto0 = 0x51000014, kSrcpnd = 0x4A000000, kIntpnd = 0x4A000010, kTimer0 = 1u << 10;

struct Storm {
  const char* name;
  std::function<void(Asm&)> handler;  // entered at kHandler in IRQ mode, r1 = TCNTO0
  bool changesNothing;                // its rounds are skipped
  std::uint32_t count = 0;            // TCNTB0: with 1 the output toggles at every clock, unwatched
};

void PrintTo(const Storm& s, std::ostream* os) { *os << s.name; }

const std::vector<Storm>& storms() {
  static const std::vector<Storm> table = {
      {"ReturnsAtOnce", [](Asm& a) { a.word(guest::kReturnFromAbort); }, true},
      {"ReturnsAtOnceFromACountOfOne", [](Asm& a) { a.word(guest::kReturnFromAbort); }, true, 1},
      {"SetsARegister", [](Asm& a) { a.mov(0, 5).word(guest::kReturnFromAbort); }, true},
      {"CallsASubroutine",
       [](Asm& a) {
         // mov r3, lr; bl sub; mov lr, r3; subs pc, lr, #4; sub: mov r4, #7; mov pc, lr
         a.word(0xE1A0300E).word(0xEB000001).word(0xE1A0E003).word(guest::kReturnFromAbort);
         a.mov(4, 7).word(0xE1A0F00E);
       },
       true},
      {"CountsInARegister", [](Asm& a) { a.add(0, 0, 1).word(guest::kReturnFromAbort); }, false},
      {"PushesAndPops",
       [](Asm& a) { a.word(0xE92D0001).word(0xE8BD0001).word(guest::kReturnFromAbort); },  // stmfd/ldmfd sp!, {r0}
       false},
      {"ReadsTheTimer", [](Asm& a) { a.ldrw(0, 1).word(guest::kReturnFromAbort); }, false},
      {"AcknowledgesEachRequest",
       [](Asm& a) { a.poke(kSrcpnd, kTimer0).poke(kIntpnd, kTimer0).word(guest::kReturnFromAbort); }, false},
  };
  return table;
}

class InterruptLoopTest : public ::testing::TestWithParam<std::tuple<Storm, bool>> {
 protected:
  // Vectors: reset to the program, IRQ to the handler, the rest spin.
  static void boot(Board& board, bool armWatchdog) {
    board.diagnostics().setEcho(false);
    Asm vectors(0);
    vectors.b(kStart);
    for (int i = 1; i < 8; ++i) i == 6 ? vectors.b(kHandler) : vectors.spin();
    Asm handler(kHandler);
    std::get<0>(GetParam()).handler(handler);
    Asm program(kStart);
    if (armWatchdog) program.poke(0x53000008, 0x200).poke(0x53000000, 0x21);  // a reset every 683 us
    else program.poke(0x53000000, 0);
    program.msrControl(0xD2).ldr(sp, 0x40000F00).msrControl(0xD3);  // the IRQ stack in SRAM
    program.ldr(1, kTcnto0);
    program.poke(0x5100000C, std::get<0>(GetParam()).count).poke(0x51000008, 0x2).poke(0x51000008, 0x9);
    program.poke(0x4A000008, ~kTimer0).msrControl(0x53);                      // IRQ on
    const std::uint32_t loop = program.here();
    program.add(2, 2, 1).b(loop);  // what the storm keeps from running
    for (Asm* a : {&vectors, &handler, &program}) {
      const auto words = a->words();
      board.writeMemory(a->base(), words.data(), words.size() * 4);
    }
    board.cpu().setPc(kStart);
  }
};

struct Core {
  Stop stop;
  std::uint64_t instructions;
  std::array<std::uint32_t, 17> registers;  // r0-r15, CPSR
  std::uint64_t resets;
};

Core stateOf(Board& board, const Stop& stop) {
  Core c{stop, board.instructionsRetired(), {}, board.diagnostics().count("watchdog reset")};
  for (int n = 0; n < 16; ++n) c.registers[n] = board.cpu().reg(n);
  c.registers[16] = board.cpu().cpsr();
  return c;
}

TEST_P(InterruptLoopTest, SkippedRoundsEndEveryStopAsRunningThemWould) {
  const auto& [storm, armWatchdog] = GetParam();
  Board skipping, running(BoardOptions{.skipPolls = false});
  boot(skipping, armWatchdog);
  boot(running, armWatchdog);
  // Stops at uneven instants and counts, so they fall inside rounds.
  const std::vector<RunLimits> stops = {
      {.until = 413 * kMicrosecond},  {.instructions = 12'345}, {.until = 1'901 * kMicrosecond},
      {.instructions = 777},          {.until = 3'100'003'001}, {.instructions = 1},
      {.until = 5 * kMillisecond + 1}};
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const Core a = stateOf(skipping, skipping.run(stops[i])), b = stateOf(running, running.run(stops[i]));
    SCOPED_TRACE(testing::Message() << "stop " << i);
    EXPECT_EQ(a.stop.reason, b.stop.reason);
    EXPECT_EQ(a.stop.time, b.stop.time);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.registers, b.registers);
    EXPECT_EQ(a.resets, b.resets);
  }
  EXPECT_EQ(running.instructionsRepeated(), 0u);
  if (armWatchdog) {
    EXPECT_GE(running.diagnostics().count("watchdog reset"), 7u);
  }
  if (storm.changesNothing) {
    EXPECT_GT(skipping.instructionsRepeated(), skipping.instructionsRetired() * 9 / 10);
  } else {
    EXPECT_EQ(skipping.instructionsRepeated(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Storms, InterruptLoopTest, ::testing::Combine(::testing::ValuesIn(storms()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_WatchdogArmed" : "_WatchdogStopped");
                         });

}  // namespace
}  // namespace s3c2440
