// The history reverse execution stands on, on the demonstration's board:
// steps back land where the steps forward stood, across a snapshot
// interval's edge; host input is fed again at its instant on a stretch run
// again, and only there; the memory bound drops the oldest snapshots.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/board.h"
#include "io/gdb/timeline.h"
#include "io/serial_feed.h"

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
            [this](std::function<void(const HostInput&)> t, std::function<bool()>) { taken = std::move(t); },
            [this](bool on) { live = on; },
            [this](const HostInput& input) { fed.push_back({board.now(), input.bytes}); }};
  }
  // Keys the host port takes where the board stands (as the run loop would at that boundary).
  void type(const std::string& keys) {
    ASSERT_TRUE(taken && live);
    fed.push_back({board.now(), keys});
    taken({0, keys});
  }
  RunLimits instructions(std::uint64_t n) {
    RunLimits l;
    l.instructions = n;
    l.exitOnHalt = true;
    return l;
  }

  Board board;
  std::function<void(const HostInput&)> taken;
  bool live = true;
  std::vector<std::pair<Time, std::string>> fed;
};

// The boot's code, stepped on a board of its own from P - 3 to P + 3; the
// timeline's board stops at P (a snapshot there), steps to P + 3 and back
// to P - 3, across that snapshot (from there it starts at power-on again).
TEST_F(TimelineTest, StepsBackAcrossASnapshotLandWhereStepsForwardStood) {
  constexpr std::uint64_t kAt = 3 * Timeline::kNear + 5;
  std::vector<Core> forward;
  {
    Board reference;
    reference.diagnostics().setEcho(false);
    reference.load(ElfImage::load(FIRMWARE_DIR "/rtc_alarm.elf"));
    reference.run(instructions(kAt - 3));
    forward.push_back(core(reference));
    for (int i = 0; i < 6; ++i) {
      reference.run(instructions(1));
      forward.push_back(core(reference));
    }
  }
  Timeline timeline(board, hooks(), Timeline::kDefaultMemory);
  timeline.run(instructions(kAt));
  for (int i = 0; i < 3; ++i) timeline.run(instructions(1));
  EXPECT_EQ(timeline.snapshots(), 2u) << "at power-on and at the stop at P";
  EXPECT_EQ(core(board), forward.back());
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
  slice.until = 20 * kMillisecond;
  timeline.run(slice);
  type("ab");
  slice.until = 35 * kMillisecond;
  timeline.run(slice);
  ASSERT_EQ(fed.size(), 1u);
  // Back to the start (no breakpoint to stop at: the search runs the
  // stretch again, input and all), then the same stretch once more.
  ASSERT_FALSE(timeline.continueBack(instructions(~std::uint64_t{0})));
  ASSERT_EQ(board.instructionsRetired(), 0u);
  EXPECT_FALSE(live) << "no live input is taken behind the furthest point";
  const std::size_t searched = fed.size();
  timeline.run(slice);
  ASSERT_EQ(fed.size(), searched + 1) << "fed once on the way";
  for (const auto& f : fed) EXPECT_EQ(f, fed[0]) << "the same bytes at the same board instant";
  // On past the furthest point: live again, and nothing fed twice.
  slice.until = 60 * kMillisecond;
  timeline.run(slice);
  EXPECT_TRUE(live);
  EXPECT_EQ(fed.size(), searched + 1);
}

TEST_F(TimelineTest, TheOldestSnapshotsGoBeyondTheMemoryBound) {
  // A dozen snapshots or so: each holds its list of pages (16 bytes a
  // page), the pages themselves shared (the bare board's are nearly all
  // one page of zeros or of erased flash).
  constexpr std::uint64_t kBound = std::uint64_t{4} << 20;
  constexpr std::uint64_t kStride = 2 * Timeline::kNear;     // each stop far enough to get its own
  Timeline timeline(board, hooks(), kBound);
  for (int i = 0; i < 40; ++i) timeline.run(instructions(kStride));
  EXPECT_LE(timeline.memoryUsed(), kBound);
  EXPECT_GT(timeline.snapshots(), 2u);
  EXPECT_LT(timeline.snapshots(), 40u) << "some were dropped";
  // With no breakpoint, back to the start of what is kept: not power-on any more.
  EXPECT_FALSE(timeline.continueBack(instructions(~std::uint64_t{0})));
  EXPECT_GT(board.instructionsRetired(), 0u);
  EXPECT_EQ(board.instructionsRetired() % kStride, 0u) << "a stop's snapshot";
  EXPECT_EQ(board.instructionsRetired(), kStride * (40 - timeline.snapshots() + 1));
}

}  // namespace
}  // namespace s3c2440

namespace s3c2440 {
namespace {

// Keys for the console example, typed while it polls its UART for them,
// taken as a host port takes them (where the run loop looks for input):
// going back to the start and running to the same breakpoint again gives
// the same place, the keys fed again where they were taken.
TEST(TimelineInput, AConsoleWaitingForKeysReachesTheSameBreakpointAgain) {
  Board board;
  board.diagnostics().setEcho(false);
  const ElfImage image = ElfImage::load(FIRMWARE_DIR "/console.elf");
  board.load(image);
  SerialFeed feed(board.scheduler(), board.uart(0));
  std::function<void(const HostInput&)> taken;
  std::function<bool()> replay;
  bool live = true, typed = false;
  // The port: the keys are there from 0.3 s of board time on.
  board.executor().addHostInput(
      [&] {
        if (!live) return replay();
        if (!typed && board.now() >= 300 * kMillisecond) {
          typed = true;
          feed.send("Ada\r");
          taken({0, "Ada\r"});
          return true;
        }
        if (!typed) board.executor().hostInputArrived();  // look again
        return false;
      },
      [] { return true; });
  board.executor().hostInputArrived();
  gdb::TimelineHooks hooks{
      [&](const Snapshot* since) {
        StateIo parts(board.scheduler());
        parts(feed);
        return RunSnapshot{board.save(since), parts.bytes()};
      },
      [&](const RunSnapshot& s) {
        board.restore(s.board);
        StateIo parts(board.scheduler(), s.owners);
        parts(feed);
        parts.finish();
      },
      [&](std::function<void(const HostInput&)> t, std::function<bool()> r) {
        taken = std::move(t);
        replay = std::move(r);
      },
      [&](bool on) { live = on; },
      [&](const HostInput& input) { feed.send(input.bytes); }};
  Timeline timeline(board, hooks, Timeline::kDefaultMemory);
  board.control().addBreakpoint(image.address("Uart_GetIntNum").value());
  RunLimits limits;
  limits.until = 10 * kSecond;
  limits.exitOnHalt = true;
  const Stop first = timeline.run(limits);
  ASSERT_EQ(first.reason, StopReason::Breakpoint) << first.message;
  ASSERT_TRUE(typed);
  const Core there = core(board);
  EXPECT_FALSE(timeline.continueBack(limits));
  EXPECT_EQ(board.instructionsRetired(), 0u);
  const Stop again = timeline.run(limits);
  ASSERT_EQ(again.reason, StopReason::Breakpoint) << again.message;
  EXPECT_EQ(core(board), there) << board.instructionsRetired() << " instructions at " << toSeconds(board.now())
                                << " s, not " << there.retired << " at " << toSeconds(there.time);
}

}  // namespace
}  // namespace s3c2440
