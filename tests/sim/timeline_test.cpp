// The history reverse execution stands on, on the demonstration's board:
// steps back land where the steps forward stood, across a snapshot
// interval's edge; host input is fed again at its instant on a stretch run
// again, and only there; the memory bound drops the oldest snapshots.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/board.h"
#include "io/gdb/timeline.h"

namespace s3c2440 {
namespace {

using gdb::Timeline;

struct Core {
  std::array<std::uint32_t, 16> regs;
  std::uint32_t cpsr;
  std::uint64_t retired;
  Time time;
  bool operator==(const Core&) const = default;
};

Core core(Board& board) {
  Core c{};
  for (int n = 0; n < 16; ++n) c.regs[n] = board.cpu().reg(n);
  c.cpsr = board.cpu().cpsr();
  c.retired = board.instructionsRetired();
  c.time = board.now();
  return c;
}

struct TimelineTest : ::testing::Test {
  TimelineTest() {
    board.diagnostics().setEcho(false);
    board.load(ElfImage::load(FIRMWARE_DIR "/rtc_alarm.elf"));
  }
  gdb::TimelineHooks hooks() {
    return {[this](const Snapshot* since) { return RunSnapshot{board.save(since), {}}; },
            [this](const RunSnapshot& s) { board.restore(s.board); },
            [this] {
              ++takes;
              std::vector<HostInput> in;
              if (takes == typeAt) in.push_back({0, "ab"});
              return in;
            },
            [this](const HostInput& input) { fed.push_back({board.now(), input.bytes}); },
            {}};
  }
  RunLimits instructions(std::uint64_t n) {
    RunLimits l;
    l.instructions = n;
    l.exitOnHalt = true;
    return l;
  }

  Board board;
  int takes = 0, typeAt = 2;
  std::vector<std::pair<Time, std::string>> fed;
};

TEST_F(TimelineTest, StepsBackAcrossASnapshotIntervalLandWhereStepsForwardStood) {
  Timeline timeline(board, hooks(), Timeline::kDefaultMemory);
  timeline.run(instructions(Timeline::kInterval - 3));
  std::vector<Core> forward{core(board)};
  for (int i = 0; i < 6; ++i) {
    timeline.run(instructions(1));
    forward.push_back(core(board));
  }
  ASSERT_EQ(forward.back().retired, Timeline::kInterval + 3);
  for (int i = 5; i >= 0; --i) {
    const auto stop = timeline.stepBack(instructions(~std::uint64_t{0}));
    ASSERT_TRUE(stop) << i;
    EXPECT_EQ(stop->reason, StopReason::InstructionLimit);
    EXPECT_EQ(core(board), forward[i]) << "step back to " << forward[i].retired;
  }
  // And forward again over the same ground.
  timeline.run(instructions(6));
  EXPECT_EQ(core(board), forward.back());
}

TEST_F(TimelineTest, HostInputIsFedAgainAtItsInstantOnlyWhenTheStretchRunsAgain) {
  Timeline timeline(board, hooks(), Timeline::kDefaultMemory);
  RunLimits slice = instructions(~std::uint64_t{0});
  slice.until = 35 * kMillisecond;
  timeline.run(slice);
  ASSERT_EQ(fed.size(), 1u) << "typed once, at the second take";
  const int takesLive = takes;
  ASSERT_GE(takesLive, 3);
  // Back to the start (no breakpoint to stop at: the search runs the
  // stretch again, input and all), then the same stretch once more.
  ASSERT_FALSE(timeline.continueBack(instructions(~std::uint64_t{0})));
  ASSERT_EQ(board.instructionsRetired(), 0u);
  const std::size_t searched = fed.size();
  timeline.run(slice);
  ASSERT_EQ(fed.size(), searched + 1) << "fed once on the way";
  for (const auto& f : fed) EXPECT_EQ(f, fed[0]) << "the same bytes at the same board instant";
  EXPECT_EQ(takes, takesLive) << "no live input is taken behind the furthest point";
  // On past the furthest point: live again, and nothing fed twice.
  slice.until = 60 * kMillisecond;
  timeline.run(slice);
  EXPECT_EQ(fed.size(), searched + 1);
  EXPECT_GT(takes, takesLive);
}

TEST_F(TimelineTest, TheOldestSnapshotsGoBeyondTheMemoryBound) {
  constexpr std::uint64_t kBound = std::uint64_t{75} << 20;  // a full snapshot and a few
  Timeline timeline(board, hooks(), kBound);
  timeline.run(instructions(Timeline::kInterval * 40));
  EXPECT_LE(timeline.memoryUsed(), kBound);
  EXPECT_GT(timeline.snapshots(), 2u);
  EXPECT_LT(timeline.snapshots(), 41u) << "some were dropped";
  // With no breakpoint, back to the start of what is kept: not power-on any more.
  EXPECT_FALSE(timeline.continueBack(instructions(~std::uint64_t{0})));
  EXPECT_GT(board.instructionsRetired(), Timeline::kInterval);
  EXPECT_LT(board.instructionsRetired(), Timeline::kInterval * 40);
  EXPECT_EQ(board.instructionsRetired() % Timeline::kInterval, 0u) << "a snapshot's place";
}

}  // namespace
}  // namespace s3c2440
