// The board's Linux kernel on the emulator program, every figure a whole
// process, min / median / max over several rounds:
//   boot: --fast from the emulator's start to the init's first line
//     (--stop-on-line), wall time from fork to wait (target < 2 s);
//   speed: the kernel's instructions per host second with the MMU on (the
//     instructions the summary counts as run, over its host time) beside
//     the MMU-off compute loop of speed_targets (add, eor, subs, bne from
//     SDRAM), timed the same way in the same rounds.
//
//   linux_boot [ROUNDS]     (default 5)
#include <fmt/format.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr double kBootTargetSeconds = 2.0;
constexpr const char* kInitLine = "init: hello from the S3C2440 board";

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "linux_boot: {}\n", what);
  std::exit(1);
}

struct Run {
  double wall;             // seconds, fork to wait
  double instructionsRun;  // retired, less those counted without running them
  double hostSeconds;      // the summary's own time of the run
};

// Runs the emulator to its end (standard output discarded) and reads its summary.
Run run(const std::vector<std::string>& args) {
  char errPath[] = "/tmp/linux_boot_XXXXXX";
  const int err = mkstemp(errPath);
  if (err < 0) fail(fmt::format("mkstemp: {}", std::strerror(errno)));
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(SIM_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SIM_PROGRAM, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(err);
  std::ifstream in(errPath);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::remove(errPath);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(fmt::format("the emulator ended with {:#x}:\n{}", status, text));
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(, (\d+) instructions, ([0-9.]+) s on the host)")))
    fail("no summary in:\n" + text);
  double instructions = std::stod(m[1]);
  const double host = std::stod(m[2]);
  if (std::regex_search(text, m, std::regex(R"((\d+) of the instructions counted without running them)")))
    instructions -= std::stod(m[1]);
  return {wall, instructions, host};
}

struct Figures {
  double min, median, max;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The compute loop of speed_targets, at 0x30000000: the watchdog off, then
// `passes` rounds of add, eor, subs, bne, then a branch to itself.
std::string computeLoop(std::uint32_t passes) {
  const std::uint32_t words[] = {
      0xE3A03453,  // mov  r3, #0x53000000   WTCON
      0xE3A05000,  // mov  r5, #0
      0xE5835000,  // str  r5, [r3]          the watchdog off
      0xE59F2010,  // ldr  r2, count
      0xE2800001,  // loop: add r0, r0, #1
      0xE0211000,  //       eor r1, r1, r0
      0xE2522001,  //       subs r2, r2, #1
      0x1AFFFFFB,  //       bne loop
      0xEAFFFFFE,  // b .
      passes,      // count
  };
  const std::string path = "/tmp/linux_boot_compute.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words), sizeof words);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string dir = LINUX_DIR;
  const std::vector<std::string> boot = {"--fast", "--seconds", "30", "--kernel", dir + "/zImage", "--initrd",
                                         dir + "/initramfs.cpio", "--stop-on-line", kInitLine};
  const std::string loop = computeLoop(100'000'000);
  const std::vector<std::string> compute = {"--fast", "--raw", "--load-address", "0x30000000", loop};

  std::vector<double> bootWall, kernelMips, loopMips;
  for (int r = 0; r < rounds; ++r) {
    const Run k = run(boot);
    bootWall.push_back(k.wall);
    kernelMips.push_back(k.instructionsRun / k.hostSeconds / 1e6);
    const Run c = run(compute);
    loopMips.push_back(c.instructionsRun / c.hostSeconds / 1e6);
  }
  std::remove(loop.c_str());
  const Figures b = figures(bootWall), k = figures(kernelMips), c = figures(loopMips);
  fmt::print("linux boot to '{}' (--fast, {} rounds): {:.3f} / {:.3f} / {:.3f} s wall (target < {:.1f} s): {}\n",
             kInitLine, rounds, b.min, b.median, b.max, kBootTargetSeconds,
             b.median < kBootTargetSeconds ? "met" : "MISSED");
  fmt::print("kernel, MMU on:        {:.0f} / {:.0f} / {:.0f} million instructions per host second\n", k.min,
             k.median, k.max);
  fmt::print("compute loop, MMU off: {:.0f} / {:.0f} / {:.0f} million instructions per host second\n", c.min,
             c.median, c.max);
  fmt::print("kernel / compute loop: {:.2f} (medians)\n", k.median / c.median);
  return 0;
}
