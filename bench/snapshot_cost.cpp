// The cost of snapshots of the whole board, with all 64 MiB of SDRAM in
// use (filled, so every page is backed): a full snapshot, and snapshots
// taken against the previous one with 1 % and 50 % of SDRAM's pages written
// since; per snapshot the time to take it, the memory it adds (pages it
// copied and the rest of the state), the time to restore the previous one,
// and a full snapshot's state file (zstd) size and time. Each figure twice:
// with the pages written found by the kernel (core/page_writes.h, where it
// can), and by comparing every page with the previous snapshot's.
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <vector>

#include "core/board.h"
#include "core/page_writes.h"
#include "io/state_file.h"

using namespace s3c2440;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t copiedPages(const Snapshot& since, const Snapshot& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.pages.size(); ++i) n += i >= since.pages.size() || s.pages[i] != since.pages[i];
  return n;
}

// Writes one word in `percent` of SDRAM's pages, spread over all of it.
void dirty(Board& board, int percent, std::uint32_t value) {
  const std::uint32_t pages = Board::kSdramSize / kStatePageBytes;
  const std::uint32_t wanted = pages * percent / 100;
  for (std::uint32_t i = 0; i < wanted; ++i) {
    const std::uint32_t page = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * pages / wanted);
    board.write32(Board::kSdramBase + page * kStatePageBytes + 64, value + i);
  }
}

void measure(bool track) {
  constexpr int kRounds = 5;
  BoardOptions options;
  options.trackPageWrites = track;
  Board board(options);
  board.diagnostics().setEcho(false);
  board.fillSdram(0x5A5AA5A5);
  board.load(ElfImage::load(FIRMWARE_DIR "/rtc_alarm.elf"));
  RunLimits limits;
  limits.until = kSecond;
  board.run(limits);

  auto start = std::chrono::steady_clock::now();
  Snapshot last = board.save();
  fmt::print("first snapshot        {:8.2f} ms  (the pages not all zero or all ones copied)\n",
             msSince(start));
  std::vector<double> full;
  for (int r = 0; r < kRounds; ++r) {
    start = std::chrono::steady_clock::now();
    last = board.save();
    full.push_back(msSince(start));
  }
  const double fullMiB = (last.bytes.size() + last.pages.size() * kStatePageBytes) / 1048576.0;
  fmt::print("full snapshot again   {:8.2f} ms  {:8.2f} MiB ({} pages, {} bytes of other state)\n", median(full),
             fullMiB, last.pages.size(), last.bytes.size());

  for (int percent : {1, 50}) {
    std::vector<double> take, back, forth;
    std::size_t copied = 0;
    for (int r = 0; r < kRounds; ++r) {
      const Snapshot since = board.save(&last);
      dirty(board, percent, 0x1000u * (r + 1));
      start = std::chrono::steady_clock::now();
      last = board.save(&since);
      take.push_back(msSince(start));
      copied = copiedPages(since, last);
      start = std::chrono::steady_clock::now();
      board.restore(since);
      back.push_back(msSince(start));
      start = std::chrono::steady_clock::now();
      board.restore(last);
      forth.push_back(msSince(start));
    }
    fmt::print("{:2d} % of SDRAM dirty   {:8.2f} ms  {:8.2f} MiB ({} pages copied); restoring the one before "
               "{:.2f} ms, then this one again {:.2f} ms\n",
               percent, median(take), (last.bytes.size() + copied * kStatePageBytes) / 1048576.0, copied,
               median(back), median(forth));
  }

  start = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> file = StateFile{"bench", 0, board.save().flatten()}.encode();
  fmt::print("state file (zstd -1)  {:8.2f} ms  {:8.2f} MiB\n", msSince(start), file.size() / 1048576.0);
}

}  // namespace

// Each way in a process of its own: the first snapshot's copies would
// otherwise reuse the memory the other way's snapshots gave back.
void measureApart(bool track) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    measure(track);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

int main() {
  fmt::print("pages written found by the kernel{}\n",
             PageWrites::available() ? "" : " (not on this kernel: every page compared, as below)");
  measureApart(true);
  fmt::print("\nevery page compared with the previous snapshot's\n");
  measureApart(false);
}
