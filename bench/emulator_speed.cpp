// Emulator speed on two small loops, each run on bare Unicorn and on the
// board in the same process:
//   compute: add/eor/subs/bne, no memory access;
//   MMIO poll: a load from a peripheral register each pass (poll skipping
//   off, so every read goes through the model).
// Prints instructions per second and the ratio board / bare Unicorn (median
// of five rounds, with the range).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "compute_loop.h"
#include "core/board.h"

using namespace s3c2440;

namespace {

constexpr std::uint32_t kCode = 0x30000000;
// Passes of each loop: about a tenth of a second of host time per round.
constexpr std::uint32_t kComputePasses = 50'000'000;
constexpr std::uint32_t kPollPasses = 5'000'000;

// r2 counts passes down; r4 points at GSTATUS1 (the chip id, a plain read).
const std::vector<std::uint32_t>& kCompute = bench::kComputeLoop;
const std::vector<std::uint32_t> kPoll = {
    0xE5943000,  // loop: ldr  r3, [r4]
    0xE2522001,  //       subs r2, r2, #1
    0x1AFFFFFC,  //       bne  loop
    0xEAFFFFFE,  //       b    .
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::uint64_t mmioRead(uc_engine*, std::uint64_t, unsigned, void*) { return 0x32440001; }
void mmioWrite(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}

// Bare Unicorn: the loop, an empty MMIO callback, no hooks.
double bare(const std::vector<std::uint32_t>& code, std::uint32_t passes, std::uint64_t instructions) {
  uc_engine* uc;
  uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
  uc_mem_map(uc, kCode, 0x10000, UC_PROT_ALL);
  uc_mmio_map(uc, 0x56000000, 0x1000, mmioRead, nullptr, mmioWrite, nullptr);
  uc_mem_write(uc, kCode, code.data(), code.size() * 4);
  std::uint32_t r2 = passes, r4 = 0x560000B0;
  uc_reg_write(uc, UC_ARM_REG_R2, &r2);
  uc_reg_write(uc, UC_ARM_REG_R4, &r4);
  const auto start = std::chrono::steady_clock::now();
  uc_emu_start(uc, kCode, kCode + 4 * (code.size() - 1), 0, 0);
  const double s = seconds(start);
  uc_close(uc);
  return instructions / s;
}

double board(const std::vector<std::uint32_t>& code, std::uint32_t passes, std::uint64_t& instructions) {
  Board b(BoardOptions{ClockPower::kDefaultFinHz, false});
  b.memctl().prepareAsLoader();
  b.watchdog().write(0x00, 4, 0);  // WTCON: the reset value would reset the board after 5.6 s
  b.writeMemory(kCode, code.data(), code.size() * 4);
  b.cpu().setReg(2, passes);
  b.cpu().setReg(4, 0x560000B0);
  b.cpu().setPc(kCode);
  RunLimits limits;
  limits.breakpoint = kCode + 4 * static_cast<std::uint32_t>(code.size() - 1);
  const std::uint64_t before = b.instructionsRetired();
  const auto start = std::chrono::steady_clock::now();
  b.run(limits);
  const double s = seconds(start);
  instructions = b.instructionsRetired() - before;
  return instructions / s;
}

// Five rounds, board and bare Unicorn in turn; the medians are printed, so
// one slow or lucky round does not move the figure.
void compare(const char* name, const std::vector<std::uint32_t>& code, std::uint32_t passes) {
  constexpr int kRounds = 5;
  std::vector<double> onBoard, onUnicorn, ratio;
  for (int i = 0; i < kRounds; ++i) {
    std::uint64_t instructions = 0;
    onBoard.push_back(board(code, passes, instructions));
    onUnicorn.push_back(bare(code, passes, instructions));
    ratio.push_back(onBoard.back() / onUnicorn.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%-10s %6.1f M instructions/s on the board, %6.1f M on bare Unicorn, ratio %.2f (%.2f-%.2f)\n", name,
              median(onBoard) / 1e6, median(onUnicorn) / 1e6, median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
}

}  // namespace

int main() {
  std::printf("emulator speed: %u passes of the compute loop, %u of the MMIO poll\n", kComputePasses, kPollPasses);
  compare("compute", kCompute, kComputePasses);
  compare("MMIO poll", kPoll, kPollPasses);
}
