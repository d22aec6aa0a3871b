// The cost of --trace-instructions: the demonstration's first 20 seconds
// of board time run plain, with an instruction observer that does nothing
// (the core then runs instruction by instruction), and with the trace
// written to /dev/null (symbol, Capstone disassembly, one line each).
// Prints host seconds and instructions per second, medians of five rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/board.h"
#include "io/instruction_trace.h"

using namespace s3c2440;

namespace {

enum class Setup { Plain, Observer, Trace };

// Host seconds; `executed` counts the instructions the core ran (time
// skipped over an idle or spinning core runs none).
double run(Setup mode, std::uint64_t& executed) {
  const ElfImage image = ElfImage::load(FIRMWARE_DIR "/rtc_alarm.elf");
  Board board;
  board.diagnostics().setEcho(false);
  board.load(image);
  OutputFile sink("instruction trace", "/dev/null");
  std::unique_ptr<InstructionTrace> trace;
  if (mode == Setup::Trace) trace = std::make_unique<InstructionTrace>(board, sink);
  executed = 0;
  if (mode == Setup::Observer) board.control().setInstructionObserver([&](std::uint32_t, Time) { ++executed; });
  RunLimits limits;
  limits.until = 20 * kSecond;
  const auto start = std::chrono::steady_clock::now();
  board.run(limits);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  trace.reset();
  sink.close();
  return s;
}

}  // namespace

int main() {
  const char* names[] = {"plain", "observer only", "trace to /dev/null"};
  std::uint64_t executed = 0;
  for (Setup mode : {Setup::Observer, Setup::Plain, Setup::Trace}) {
    std::vector<double> times;
    std::uint64_t count = 0;
    for (int i = 0; i < 5; ++i) times.push_back(run(mode, count));
    if (mode == Setup::Observer) executed = count;  // the same instructions run in every setup
    std::sort(times.begin(), times.end());
    const double median = times[2];
    std::printf("%-20s %8.4f s host for 20 s of board time, %6.1f M executed instructions/s\n",
                names[static_cast<int>(mode)], median, static_cast<double>(executed) / median / 1e6);
  }
  std::printf("(%llu instructions executed)\n", static_cast<unsigned long long>(executed));
  return 0;
}
