// The emulator's speed against its anchors, every figure a whole process
// timed from fork to wait4 (wall time, peak RSS), the tools run in turn in
// each round so that a busy moment hits them alike:
//   compute: 10^9 instructions of add/eor/subs/bne on the emulator program,
//     on bare Unicorn (this program, no hooks), on bare Unicorn with an
//     empty block hook (the floor of any count of time per block) and on
//     QEMU's versatilepb;
//   stores: 2.5x10^7 stores in 10^8 instructions (str, add, subs, bne);
//   start-up: the emulator loads the image and stops at its first instruction
//     (--instructions 0; --seconds can stop no earlier than after one);
//   the demonstration with --fast, 60 and 3600 board seconds;
//   the test suite, serial ctest.
// The guests are the same loop words everywhere; only the few words before
// the loop (the board's watchdog off) and after it (QEMU's semihosting exit,
// the board's idle branch) differ. Each loop is also run for one pass: that
// run's time is the tool's start-up, and the net figure is the difference.
//
//   speed_targets [--quick]        --quick: 3 rounds, 10^8 compute instructions, no test suite
//   speed_targets --bare-unicorn[-hooked] IMAGE END   (used by the benchmark itself)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kBoardBase = 0x30000000;  // SDRAM, where the board's boot loader path puts a raw image
constexpr std::uint32_t kWtcon = 0x53000000;

struct Figures {
  double min, median, max;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string range(const Figures& f, const char* format = "{:.3f}") {
  return fmt::format(fmt::runtime(std::string(format) + " / " + format + " / " + format), f.min, f.median, f.max);
}

// --- guests -------------------------------------------------------------------

enum class Host { Board, Qemu };  // the board and bare Unicorn run the same image
enum class Loop { Compute, Stores };

// Words of one guest: set up, load the pass count, the loop, the ending, the count.
struct Guest {
  std::vector<std::uint32_t> words;
  std::uint32_t endOffset;  // the board's final `b .`: where bare Unicorn stops
};

Guest guest(Host host, Loop loop, std::uint32_t passes) {
  std::vector<std::uint32_t> w;
  w.reserve(16);
  if (host == Host::Board) {
    w.push_back(0xE3A03453);  // mov r3, #0x53000000   WTCON
    w.push_back(0xE3A05000);  // mov r5, #0
    w.push_back(0xE5835000);  // str r5, [r3]          the watchdog off: no reset mid-loop
  }
  const std::size_t countLoad = w.size();
  w.push_back(0xE59F2000);  // ldr r2, [pc, #...]    the pass count, patched below
  if (loop == Loop::Compute) {
    w.insert(w.end(), {
                          0xE2800001,  // loop: add  r0, r0, #1
                          0xE0211000,  //       eor  r1, r1, r0
                          0xE2522001,  //       subs r2, r2, #1
                          0x1AFFFFFB,  //       bne  loop
                      });
  } else {
    w.insert(w.end(), {
                          0xE28F4601,  //       add  r4, pc, #0x100000   a word 1 MiB past the code
                          0xE5840000,  // loop: str  r0, [r4]
                          0xE2800001,  //       add  r0, r0, #1
                          0xE2522001,  //       subs r2, r2, #1
                          0x1AFFFFFB,  //       bne  loop
                      });
  }
  if (host == Host::Qemu) {
    w.insert(w.end(), {
                          0xE3A00018,  // mov r0, #0x18        SYS_EXIT
                          0xE3A01802,  // mov r1, #0x20000
                          0xE3811026,  // orr r1, r1, #0x26    ADP_Stopped_ApplicationExit
                          0xEF123456,  // svc 0x123456         semihosting call
                      });
  }
  const auto end = static_cast<std::uint32_t>(4 * w.size());
  w.push_back(0xEAFFFFFE);  // b .
  w[countLoad] |= static_cast<std::uint32_t>(4 * w.size() - (4 * countLoad + 8));
  w.push_back(passes);
  return {w, end};
}

// --- bare Unicorn -------------------------------------------------------------

void emptyBlockHook(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

int bareUnicorn(const char* path, const char* endText, bool hooked) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  const std::uint64_t end = kBoardBase + std::strtoul(endText, nullptr, 0);
  uc_engine* uc;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) return 1;
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
  uc_mem_map(uc, kBoardBase, 2 << 20, UC_PROT_ALL);
  uc_mem_map(uc, kWtcon, 0x1000, UC_PROT_READ | UC_PROT_WRITE);  // plain memory: the watchdog word lands here
  uc_mem_write(uc, kBoardBase, bytes.data(), bytes.size());
  uc_hook hook;
  if (hooked) uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(emptyBlockHook), nullptr, 1, 0);
  const uc_err e = uc_emu_start(uc, kBoardBase, end, 0, 0);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  uc_close(uc);
  if (e != UC_ERR_OK || pc != end) {
    fmt::print(stderr, "bare Unicorn stopped at {:#010x} ({}), not at {:#010x}\n", pc, uc_strerror(e), end);
    return 1;
  }
  return 0;
}

// --- processes ----------------------------------------------------------------

struct Run {
  double wall;          // seconds
  double peakMiB;       // peak resident set
  std::string stderrText;
};

std::string tempDir;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "speed_targets: {}\n", what);
  std::exit(1);
}

// Runs argv to its end with standard output discarded; a failure ends the benchmark with the program's messages.
Run run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  const std::string errPath = tempDir + "/stderr";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || err < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(127);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) fail(fmt::format("wait4: {}", std::strerror(errno)));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream errFile(errPath);
  std::string errText{std::istreambuf_iterator<char>(errFile), {}};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    fail(fmt::format("'{}' ended with status {:#x}:\n{}", command, status, errText));
  }
  return {wall, usage.ru_maxrss / 1024.0, errText};
}

std::string writeImage(const std::string& name, const Guest& g) {
  const std::string path = tempDir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(g.words.data()), static_cast<std::streamsize>(4 * g.words.size()));
  if (!out.flush()) fail("cannot write " + path);
  return path;
}

std::optional<std::string> onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, colon - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return std::nullopt;
}

// --- one loop on every tool ---------------------------------------------------

enum class Kind { Emulator, BareUnicorn, Qemu };

struct Tool {
  std::string name;
  std::vector<std::string> command;  // without the image
  Kind kind;
  Host host() const { return kind == Kind::Qemu ? Host::Qemu : Host::Board; }
};

constexpr double kCoreHz = 12e6;  // the core's clock from reset: one instruction per cycle

// The emulator's command for a guest of `instructions`: board time runs out
// a few instructions after the loop, on the final branch; its summary says
// how many instructions it retired, so a loop cut short is caught.
std::vector<std::string> emulatorCommand(const Tool& t, const std::string& image, std::uint64_t instructions) {
  std::vector<std::string> c = t.command;
  c.insert(c.end(), {"--seconds", fmt::format("{:.9e}", (instructions + 1000) / kCoreHz), image});
  return c;
}

void checkRetired(const Run& r, std::uint64_t instructions) {
  const std::size_t at = r.stderrText.find(" instructions,");
  const std::size_t from = r.stderrText.rfind(' ', at - 1);
  if (at == std::string::npos || from == std::string::npos ||
      std::strtoull(r.stderrText.c_str() + from + 1, nullptr, 10) < instructions)
    fail(fmt::format("the emulator retired fewer than {} instructions:\n{}", instructions, r.stderrText));
}

struct Timing {
  std::vector<double> raw, startup, net;
};

std::vector<Timing> timeLoop(Loop loop, std::uint32_t passes, const std::vector<Tool>& tools, int rounds) {
  std::vector<std::vector<Run>> full(tools.size()), tiny(tools.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const Tool& t = tools[i];
      for (const std::uint32_t n : {std::uint32_t{1}, passes}) {
        const Guest g = guest(t.host(), loop, n);
        const std::string image = writeImage("guest.bin", g);
        const std::uint64_t instructions = 4ull * n + g.endOffset / 4;  // the loop and the words around it
        std::vector<std::string> c = t.command;
        if (t.kind == Kind::Emulator) c = emulatorCommand(t, image, instructions);
        else c.push_back(image);
        if (t.kind == Kind::BareUnicorn) c.push_back(fmt::format("{:#x}", g.endOffset));
        const Run result = run(c);
        if (t.kind == Kind::Emulator) checkRetired(result, instructions);
        (n == 1 ? tiny : full)[i].push_back(result);
      }
    }
  }
  // Net: each round's whole process less the tool's median start-up, so one slow start does not move a round.
  std::vector<Timing> out(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    for (const Run& r : tiny[i]) out[i].startup.push_back(r.wall);
    const double startup = figures(out[i].startup).median;
    for (const Run& r : full[i]) {
      out[i].raw.push_back(r.wall);
      out[i].net.push_back(r.wall - startup);
    }
  }
  return out;
}

// A ratio to print: against a target, or (target 0) as a reference.
struct Target {
  std::size_t anchor;
  double target;
};

void printLoop(const char* title, const std::vector<Tool>& tools, const std::vector<Timing>& t,
               const std::vector<Target>& targets) {
  fmt::print("{}\n", title);
  fmt::print("  {:<26} {:<26} {:<26} {}\n", "", "whole process (s)", "start-up, 1 pass (s)",
             "net: less median start-up (s)");
  for (std::size_t i = 0; i < tools.size(); ++i)
    fmt::print("  {:<26} {:<26} {:<26} {}\n", tools[i].name, range(figures(t[i].raw)), range(figures(t[i].startup)),
               range(figures(t[i].net)));
  // Speed ratio emulator / anchor = anchor's net time / emulator's net time, round by round.
  for (const auto& [anchor, target] : targets) {
    std::vector<double> ratio;
    for (std::size_t r = 0; r < t[0].net.size(); ++r) ratio.push_back(t[anchor].net[r] / t[0].net[r]);
    const Figures f = figures(ratio);
    const std::string verdict = target == 0 ? std::string("no target: no count per block can beat it")
                                            : fmt::format("target >= {:.2f}: {}", target,
                                                          f.median >= target ? "met" : "not met");
    fmt::print("  emulator / {:<15} speed ratio {} (min / median / max), {}\n", tools[anchor].name,
               range(f, "{:.2f}"), verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bare-unicorn") == 0) return bareUnicorn(argv[2], argv[3], false);
  if (argc == 4 && std::strcmp(argv[1], "--bare-unicorn-hooked") == 0) return bareUnicorn(argv[2], argv[3], true);
  const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && !quick) {
    fmt::print(stderr, "usage: speed_targets [--quick]\n");
    return 1;
  }
  char dirTemplate[] = "/tmp/speed_targets.XXXXXX";
  if (!mkdtemp(dirTemplate)) fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  tempDir = dirTemplate;

  const int rounds = quick ? 3 : 5;
  const std::uint64_t computeInstructions = quick ? 100'000'000 : 1'000'000'000;
  const std::string sim = SIM_PROGRAM;
  const std::string elf = std::string(FIRMWARE_DIR) + "/rtc_alarm.elf";

  std::vector<Tool> tools = {
      {"emulator", {sim, "--fast", "--raw", "--load-address", "0x30000000"}, Kind::Emulator},
      {"bare Unicorn", {"/proc/self/exe", "--bare-unicorn"}, Kind::BareUnicorn},
      {"Unicorn + empty hook", {"/proc/self/exe", "--bare-unicorn-hooked"}, Kind::BareUnicorn},
  };
  const auto qemu = onPath("qemu-system-arm");
  if (qemu)
    tools.push_back({"QEMU versatilepb",
                     {*qemu, "-M", "versatilepb", "-m", "128M", "-nographic", "-monitor", "none", "-serial", "null",
                      "-no-reboot", "-semihosting", "-kernel"},
                     Kind::Qemu});
  // /proc/self/exe names whoever reads it: resolve it for the children.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) fail("cannot read /proc/self/exe");
  for (Tool& t : tools)
    if (t.kind == Kind::BareUnicorn) t.command[0].assign(self, static_cast<std::size_t>(n));

  fmt::print("speed targets: {} rounds, each tool in turn; whole processes; min / median / max\n", rounds);
  if (!qemu) {
    fmt::print("QEMU: qemu-system-arm is not installed (scripts/install-deps installs it); its anchors are left out\n");
  }

  std::vector<Target> computeTargets = {{1, 0.8}, {2, 0}}, storeTargets;
  if (qemu) {
    computeTargets.push_back({3, 0.85});
    storeTargets.push_back({3, 0.8});
  }
  storeTargets.push_back({1, 0.8});
  storeTargets.push_back({2, 0});

  const auto computePasses = static_cast<std::uint32_t>(computeInstructions / 4);
  printLoop(fmt::format("compute loop: {:.0e} instructions (add, eor, subs, bne; {} passes)", double(computeInstructions),
                        computePasses)
                .c_str(),
            tools, timeLoop(Loop::Compute, computePasses, tools, rounds), computeTargets);
  printLoop("stores: 2.5e7 stores in 1e8 instructions (str, add, subs, bne; 25000000 passes)", tools,
            timeLoop(Loop::Stores, 25'000'000, tools, rounds), storeTargets);

  // Start-up: the image loaded, the core stopped at the first instruction.
  {
    std::vector<double> wall, rss;
    std::string summary;
    for (int r = 0; r < rounds; ++r) {
      const Run s = run({sim, "--fast", "--instructions", "0", elf});
      wall.push_back(s.wall);
      rss.push_back(s.peakMiB);
      const std::size_t from = s.stderrText.find("---");
      summary = from == std::string::npos ? s.stderrText : s.stderrText.substr(from, s.stderrText.find('\n', from) - from);
    }
    const Figures w = figures(wall), m = figures(rss);
    fmt::print("start-up: s3c2440-sim --fast --instructions 0 rtc_alarm.elf (the image loaded, 0 instructions run)\n");
    fmt::print("  wall {} s, target <= 0.030: {}\n", range(w), w.median <= 0.03 ? "met" : "not met");
    fmt::print("  peak RSS {} MiB, target <= 25: {}\n", range(m, "{:.1f}"), m.median <= 25 ? "met" : "not met");
    fmt::print("  the emulator's summary: {}\n", summary);
  }

  // The demonstration, whole process, console discarded.
  for (const auto& [seconds, target] : {std::pair{60, 2000.0}, std::pair{3600, 8000.0}}) {
    std::vector<double> factor, wall;
    for (int r = 0; r < rounds; ++r) {
      const Run d = run({sim, "--fast", "--seconds", std::to_string(seconds), elf});
      wall.push_back(d.wall);
      factor.push_back(seconds / d.wall);
    }
    const Figures f = figures(factor);
    fmt::print("demonstration, {} board seconds, --fast: {} s, {} x real time, target >= {:.0f}x: {}\n", seconds,
               range(figures(wall)), range(f, "{:.0f}"), target, f.median >= target ? "met" : "not met");
  }

  // The whole test suite, one test at a time.
  if (quick) {
    fmt::print("test suite: left out with --quick\n");
  } else {
    std::vector<double> wall;
    for (int r = 0; r < 3; ++r) wall.push_back(run({"ctest", "-j1"}, BUILD_DIR).wall);
    const Figures f = figures(wall);
    fmt::print("test suite, ctest -j1 (3 rounds): {} s, target <= 11.8 (half of 23.6): {}\n", range(f),
               f.median <= 11.8 ? "met" : "not met");
  }

  std::filesystem::remove_all(tempDir);
  return 0;
}
