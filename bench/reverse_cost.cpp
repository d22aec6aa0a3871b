// What reverse execution costs on the demonstration, with the history gdb
// runs on (io/gdb/timeline.h) and the default memory bound:
// - a step back as the distance to the snapshot before it grows (the first
//   step back from a stop; the second, from the snapshot the first left
//   near it);
// - a reverse continue to a breakpoint hit further and further back on the
//   demonstration (whose waits cost a replay nothing), and one with no hit
//   on the compute loop (every interval in between is run again);
// - the memory each automatic snapshot adds, and how many a board second takes.
#include <fmt/format.h>

#include <chrono>

#include "compute_loop.h"
#include "core/board.h"
#include "io/gdb/timeline.h"

using namespace s3c2440;
using gdb::Timeline;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Bench {
  Bench() {
    board.diagnostics().setEcho(false);
    board.load(ElfImage::load(FIRMWARE_DIR "/rtc_alarm.elf"));
  }
  gdb::TimelineHooks hooks() {
    return {[this](const Snapshot* since) { return RunSnapshot{board.save(since), {}}; },
            [this](const RunSnapshot& s) { board.restore(s.board); }, {}, {}, {}};
  }
  Board board;
};

RunLimits limits(std::uint64_t instructions = ~std::uint64_t{0}, Time until = kNever) {
  RunLimits l;
  l.instructions = instructions;
  l.until = until;
  l.exitOnHalt = true;
  return l;
}

// The compute loop in SDRAM, every instruction run (nothing skipped).
void computeLoop(Board& board, std::uint32_t passes) {
  board.diagnostics().setEcho(false);
  board.memctl().prepareAsLoader();
  board.watchdog().write(0x00, 4, 0);  // WTCON off: its reset value resets the board after 5.6 s
  board.writeMemory(bench::kComputeCode, bench::kComputeLoop.data(), bench::kComputeLoop.size() * 4);
  board.cpu().setReg(2, passes);
  board.cpu().setPc(bench::kComputeCode);
}

gdb::TimelineHooks boardHooks(Board& board) {
  return {[&board](const Snapshot* since) { return RunSnapshot{board.save(since), {}}; },
          [&board](const RunSnapshot& s) { board.restore(s.board); }, {}, {}, {}};
}

}  // namespace

int main() {
  fmt::print("reverse-stepi, by instructions from the snapshot before (the boot code):\n");
  for (const std::uint64_t distance : {1'000ull, 16'000ull, 100'000ull, 1'000'000ull, 4'000'000ull, 8'000'000ull}) {
    Bench b;
    Timeline timeline(b.board, b.hooks(), Timeline::kDefaultMemory);
    timeline.run(limits(distance + 1));
    auto start = std::chrono::steady_clock::now();
    timeline.stepBack(limits());
    const double first = msSince(start);
    start = std::chrono::steady_clock::now();
    timeline.stepBack(limits());
    fmt::print("  {:>9}  first step back {:8.2f} ms, the next {:6.2f} ms\n", distance, first, msSince(start));
  }

  fmt::print("reverse-stepi on the compute loop, up to an interval from the snapshot before:\n");
  for (const std::uint64_t distance : {Timeline::kInterval / 4, Timeline::kInterval - 1}) {
    Board board(BoardOptions{ClockPower::kDefaultFinHz, false});
    computeLoop(board, 200'000'000);
    Timeline timeline(board, boardHooks(board), Timeline::kDefaultMemory);
    timeline.run(limits(distance + 1));
    const auto start = std::chrono::steady_clock::now();
    timeline.stepBack(limits());
    fmt::print("  {:>9}  first step back {:8.2f} ms\n", distance, msSince(start));
  }

  fmt::print("reverse-continue to the breakpoint at xmain, from further on:\n");
  for (const Time at : {kSecond / 4, kSecond / 2, kSecond, 2 * kSecond}) {
    Bench b;
    Timeline timeline(b.board, b.hooks(), Timeline::kDefaultMemory);
    const std::uint32_t xmain = b.board.image()->address("xmain").value();
    timeline.run(limits(~std::uint64_t{0}, at));
    b.board.control().addBreakpoint(xmain);
    const std::uint64_t from = b.board.instructionsRetired();
    const auto start = std::chrono::steady_clock::now();
    const auto hit = timeline.continueBack(limits());
    fmt::print("  from {:.2f} s ({:>10} instructions, {:3} snapshots): {:8.2f} ms{}\n", toSeconds(at), from,
               timeline.snapshots(), msSince(start), hit && hit->pc == xmain ? "" : " (not at xmain!)");
  }

  fmt::print("reverse-continue with no hit to find, back to the start through every interval, compute loop:\n");
  for (const std::uint64_t distance : {25'000'000ull, 100'000'000ull, 400'000'000ull}) {
    Board board(BoardOptions{ClockPower::kDefaultFinHz, false});
    computeLoop(board, 200'000'000);
    Timeline timeline(board, boardHooks(board), Timeline::kDefaultMemory);
    timeline.run(limits(distance));
    const auto start = std::chrono::steady_clock::now();
    const bool none = !timeline.continueBack(limits());
    fmt::print("  {:>10} instructions back ({:2} snapshots): {:8.2f} ms{}\n", distance, timeline.snapshots(),
               msSince(start), none && board.instructionsRetired() == 0 ? "" : " (not at the start!)");
  }

  // The compute loop runs every instruction: a snapshot every interval.
  for (const bool history : {true, false}) {
    constexpr std::uint32_t kPasses = 100'000'000;  // 4 instructions each
    Board board(BoardOptions{ClockPower::kDefaultFinHz, false});
    computeLoop(board, kPasses);
    Timeline timeline(board, boardHooks(board), history ? Timeline::kDefaultMemory : 0);
    timeline.run(limits(1));
    const std::uint64_t first = timeline.memoryUsed();
    RunLimits loop = limits();
    loop.breakpoint = bench::kComputeCode + 4 * static_cast<std::uint32_t>(bench::kComputeLoop.size() - 1);
    const auto start = std::chrono::steady_clock::now();
    timeline.run(loop);
    const double ms = msSince(start);
    if (!history) {
      fmt::print("  the same loop without a history: {:.0f} ms\n", ms);
      continue;
    }
    const std::size_t n = timeline.snapshots() - 1;
    fmt::print("automatic snapshots, compute loop of {} instructions: the first {:.1f} MiB, then {} more of {:.3f} "
               "MiB each ({} MiB in all); the loop took {:.0f} ms\n",
               board.instructionsRetired(), first / 1048576.0, n,
               (timeline.memoryUsed() - first) / 1048576.0 / static_cast<double>(n),
               timeline.memoryUsed() >> 20, ms);
  }
}
