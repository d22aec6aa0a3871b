// The kernel's own code with the MMU on against the MMU-off compute loop,
// in one process, on boards of the same build:
//   kernel: the board boots the zImage to `calibrate_delay` (its address
//     from vmlinux), then runs the delay calibration (the kernel's busy
//     loops with the MMU on, timer interrupts taken) to its return; the
//     instructions retired over the host time of that stretch;
//   compute: add/eor/subs/bne from SDRAM with the MMU off, on a board, the
//     same count of instructions.
// Median of five rounds; target: kernel / compute >= 0.5.
//
//   kernel_code_speed [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compute_loop.h"
#include "core/board.h"
#include "core/elf_image.h"
#include "core/linux_boot.h"

using namespace s3c2440;

namespace {

constexpr double kTarget = 0.5;
constexpr std::uint32_t kCode = bench::kComputeCode;
const std::vector<std::uint32_t>& kCompute = bench::kComputeLoop;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Stretch {
  std::uint64_t instructions;
  double seconds;
  double rate() const { return static_cast<double>(instructions) / seconds; }
};

Stretch kernel(const LinuxBoot& boot, std::uint32_t start, std::uint32_t returnsTo) {
  Board b;
  b.diagnostics().setEcho(false);
  b.load(boot);
  RunLimits limits;
  limits.breakpoint = start;
  if (b.run(limits).reason != StopReason::Breakpoint) {
    std::fprintf(stderr, "kernel_code_speed: the kernel never reached calibrate_delay\n");
    std::exit(1);
  }
  limits.breakpoint = returnsTo;
  const std::uint64_t before = b.instructionsRetired() - b.instructionsRepeated();
  const auto t = std::chrono::steady_clock::now();
  b.run(limits);
  return {b.instructionsRetired() - b.instructionsRepeated() - before, seconds(t)};
}

Stretch compute(std::uint64_t instructions) {
  Board b(BoardOptions{ClockPower::kDefaultFinHz, false});
  b.memctl().prepareAsLoader();
  b.watchdog().write(0x00, 4, 0);
  b.writeMemory(kCode, kCompute.data(), kCompute.size() * 4);
  b.cpu().setReg(2, static_cast<std::uint32_t>(instructions / 4));
  b.cpu().setPc(kCode);
  RunLimits limits;
  limits.breakpoint = kCode + 16;
  const std::uint64_t before = b.instructionsRetired();
  const auto t = std::chrono::steady_clock::now();
  b.run(limits);
  return {b.instructionsRetired() - before, seconds(t)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string dir = LINUX_DIR;
  const ElfImage vmlinux = ElfImage::load(dir + "/vmlinux");
  const auto start = vmlinux.address("calibrate_delay");
  const auto after = vmlinux.address("calibration_delay_done");
  if (!start) {
    std::fprintf(stderr, "kernel_code_speed: no calibrate_delay in vmlinux\n");
    return 1;
  }
  LinuxBootOptions options;
  options.kernelPath = dir + "/zImage";
  options.initrdPath = dir + "/initramfs.cpio";
  const LinuxBoot boot = LinuxBoot::load(options);
  // The stretch ends where calibrate_delay returns: its caller's next instruction.
  const std::uint32_t returnsTo = after.value_or(0);
  std::vector<double> onKernel, onCompute, ratio;
  std::uint64_t instructions = 0;
  for (int i = 0; i < rounds; ++i) {
    const Stretch k = kernel(boot, *start, returnsTo);
    const Stretch c = compute(k.instructions);
    instructions = k.instructions;
    onKernel.push_back(k.rate());
    onCompute.push_back(c.rate());
    ratio.push_back(k.rate() / c.rate());
  }
  const double r = median(ratio);
  std::printf("kernel's delay calibration, MMU on: %.1f M instructions/s (%.1f M instructions)\n",
              median(onKernel) / 1e6, static_cast<double>(instructions) / 1e6);
  std::printf("compute loop, MMU off:              %.1f M instructions/s\n", median(onCompute) / 1e6);
  std::printf("kernel / compute: %.2f (%.2f-%.2f; target >= %.1f): %s\n", r,
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()), kTarget,
              r >= kTarget ? "met" : "not met");
}
