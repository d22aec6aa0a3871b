// Guests and inputs that once crashed, hung or flooded the emulator, run
// through the real program: each ends on its own with a status below 128
// (no signal killed it), within a bound of wall time that only a hang
// passes, with standard error bounded. Then the signals that end a run,
// whatever the core is doing, and host input that the guest never reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "../sim/guest_program.h"
#include "sim_process.h"

namespace s3c2440::cli {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using guest::Asm;

constexpr std::uint32_t kGpfcon = 0x56000050, kGpfdat = 0x56000054;

std::string rawImage(const std::string& name, const std::vector<std::uint32_t>& words) {
  const std::string path = tempFile(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(4 * words.size()));
  return path;
}

std::vector<std::uint32_t> modeLoop() {
  Asm a(0);
  a.msrControl(0xD2).msrControl(0xD3).b(0);
  return a.words();
}

std::vector<std::uint32_t> gpf4Toggle() {
  Asm a(0);
  a.poke(kGpfcon, 0x100).ldr(0, kGpfdat).mov(1, 0x10).mov(2, 0);
  const std::uint32_t loop = a.here();
  a.str(1, 0).str(2, 0).b(loop);
  return a.words();
}

struct Bounded {
  int status;  // exit status, or 128 + signal
  double seconds;
  std::string err;
};

// Runs the program; a run still going after `limit` is killed and fails the test.
Bounded runBounded(const std::vector<std::string>& args, double limit, const std::string& shellRedirect = "") {
  const std::string err = tempFile("stderr");
  const auto start = Clock::now();
  pid_t pid;
  if (shellRedirect.empty()) {
    pid = startSim(args, tempFile("stdout"), err);
  } else {
    // A shell sets up the streams the way a user's command line does (2>/dev/full, 2>&-).
    std::string command = SIM_PROGRAM;
    for (const auto& a : args) command += " '" + a + "'";
    command += " >/dev/null " + shellRedirect;
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - start > std::chrono::duration<double>(limit)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running after " << limit << " s: killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          std::chrono::duration<double>(Clock::now() - start).count(), shellRedirect.empty() ? slurp(err) : ""};
}

struct Reproduction {
  const char* name;
  std::function<std::vector<std::string>()> args;
  std::vector<int> statuses;  // empty: any status below 128
  std::size_t stderrBound;
  const char* says;  // on standard error ("" for nothing in particular)
};

TEST(RobustnessTest, EveryReproductionEndsWithAStatusWithinItsBounds) {
  const std::string elf = firmware("rtc_alarm.elf"), rom = firmware("rtc_alarm.bin");
  const std::vector<Reproduction> table = {
      {"mode loop with --vcd", [] { return std::vector<std::string>{"--fast", "--seconds", "0.05", "--vcd",
                                                                     tempFile("mode.vcd"), rawImage("mode.bin", modeLoop())}; },
       {0}, 4096, ""},
      {"GPF4 toggle loop with --vcd", [] { return std::vector<std::string>{"--fast", "--seconds", "0.05", "--vcd",
                                                                            tempFile("gpf4.vcd"), rawImage("gpf4.bin", gpf4Toggle())}; },
       {0}, 4096, ""},
      {"an undefined instruction in SDRAM",
       [] { return std::vector<std::string>{"--fast", "--seconds", "0.05", "--load-address", "0x30000000",
                                            rawImage("undef.bin", {guest::kUndefined})}; },
       {0}, 64 << 10, "more lines like it held back"},
      {"the flash image run from SDRAM (self refresh)",
       [rom] { return std::vector<std::string>{"--fast", "--seconds", "0.002", "--load-address", "0x30000000", rom}; },
       {0}, 64 << 10, "self refresh"},
      {"a raw flash image entered at its second word",
       [rom] { return std::vector<std::string>{"--fast", "--seconds", "0.05", "--entry", "4", "--semihosting", rom}; },
       {0}, 64 << 10, ""},
      {"a week of watchdog resets", [] { return std::vector<std::string>{"--fast", "--seconds", "604800",
                                                                          rawImage("spin.bin", {0xEAFFFFFE})}; },
       {0}, 64 << 10, "more lines of this kind held back"},
      {"MMU on over a table of nothing",
       [] { return std::vector<std::string>{"--fast", "--seconds", "0.05",
                                            rawImage("mmu.bin", {0xE3A00001, 0xEE010F10, 0xEAFFFFFE})}; },
       {}, 64 << 10, ""},
      {"a jump past the top of the address space",
       [] { return std::vector<std::string>{"--fast", "--seconds", "0.05", rawImage("top.bin", {0xE3E0F007})}; },
       {}, 64 << 10, ""},
      {"/dev/zero as the image", [] { return std::vector<std::string>{"--fast", "/dev/zero"}; }, {1}, 4096,
       "larger than a raw image can be"},
      {"/dev/zero as the script", [elf] { return std::vector<std::string>{"--fast", "--script", "/dev/zero", elf}; },
       {1}, 4096, "a line longer than"},
      {"a directory as the script", [elf] { return std::vector<std::string>{"--script", "/tmp", elf}; }, {1}, 4096,
       "directory"},
      {"an empty script path", [elf] { return std::vector<std::string>{"--script", "", elf}; }, {1}, 4096,
       "--script: an empty path"},
      {"an empty trace path", [elf] { return std::vector<std::string>{"--trace", "", elf}; }, {1}, 4096,
       "--trace: an empty path"},
      {"an empty gdb port", [elf] { return std::vector<std::string>{"--gdb", "", elf}; }, {1}, 4096,
       "--gdb: an empty port"},
      {"a directory as the VCD file", [elf] { return std::vector<std::string>{"--vcd", "/tmp", elf}; }, {1}, 4096,
       "a directory"},
  };
  for (const Reproduction& r : table) {
    SCOPED_TRACE(r.name);
    const Bounded run = runBounded(r.args(), 60);
    EXPECT_LT(run.status, 128) << run.err.substr(0, 2000);
    if (!r.statuses.empty()) {
      EXPECT_THAT(r.statuses, ::testing::Contains(run.status)) << run.err.substr(0, 2000);
    }
    EXPECT_LE(run.err.size(), r.stderrBound) << run.err.substr(0, 2000);
    EXPECT_THAT(run.err, HasSubstr(r.says));
  }
}

// The output file named is the image itself: refused before it is opened, the image intact.
TEST(RobustnessTest, AnOutputThatIsTheImageIsRefusedAndTheImageKept) {
  const std::string image = rawImage("victim.bin", {0xEAFFFFFE});
  for (const char* option : {"--trace", "--vcd", "--wav", "--trace-instructions"}) {
    SCOPED_TRACE(option);
    const Bounded run = runBounded({"--fast", "--seconds", "0.001", option, image, image}, 20);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("that is the input"));
    EXPECT_EQ(slurp(image).size(), 4u);
  }
}

// A failed write to standard error, or none at all, is status 4, never an abort.
TEST(RobustnessTest, StandardErrorThatCannotBeWrittenEndsWithStatusFour) {
  for (const char* redirect : {"2>/dev/full", "2>&-"}) {
    SCOPED_TRACE(redirect);
    EXPECT_EQ(runBounded({"--fast", "--seconds", "0.001", firmware("rtc_alarm.elf")}, 20, redirect).status, 4);
  }
  EXPECT_EQ(runBounded({"--fast", "--seconds", "0.001", firmware("rtc_alarm.elf")}, 20, ">&- 2>/dev/null").status, 4);
}

// Each signal ends the run, whatever the core is doing, with the summary,
// the VCD file complete and the status 128 + the signal's number.
TEST(RobustnessTest, SignalsEndEveryKindOfRunWithTheirStatus) {
  const std::string spin = rawImage("spin.bin", {0xEAFFFFFE});
  struct Kind {
    const char* doing;
    std::vector<std::string> args;
  };
  const std::vector<Kind> kinds = {
      {"running in the engine", {"--fast", rawImage("mode.bin", modeLoop())}},
      {"jumping through time in a spin", {"--fast", spin}},
      {"waiting for the wall clock", {spin}},
      {"polling a register (time jumps)", {"--fast", firmware("rtc_alarm.elf")}},
      {"waiting for gdb", {"--gdb", "0", "--gdb-wait", spin}},
  };
  for (const Kind& k : kinds) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(k.doing) + ", signal " + std::to_string(sig));
      const std::string vcd = tempFile("signal.vcd"), err = tempFile("signal.err");
      std::vector<std::string> args = k.args;
      args.insert(args.begin(), {"--vcd", vcd});
      const pid_t pid = startSim(args, "/dev/null", err);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto sent = Clock::now();
      ::kill(pid, sig);
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() - sent > std::chrono::seconds(10)) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          ADD_FAILURE() << "the signal did not end the run";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
      const std::string text = slurp(err);
      EXPECT_THAT(text, HasSubstr("stopped (interrupted)"));
      EXPECT_THAT(text, HasSubstr(std::string("ended by SIG") + sigabbrev_np(sig)));
      const std::string dump = slurp(vcd);
      EXPECT_THAT(dump, HasSubstr("$enddefinitions $end"));
      ASSERT_FALSE(dump.empty());
      EXPECT_EQ(dump.back(), '\n') << "the dump ends on a whole line";
    }
  }
}

// A second Ctrl-C does not wait for the first one's stop.
TEST(RobustnessTest, ASecondInterruptEndsTheProcessAtOnce) {
  const pid_t pid = startSim({"--fast", rawImage("mode.bin", modeLoop())}, "/dev/null", tempFile("err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGINT);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
}

// A guest that never reads its UART: the host's writer is held back once the
// pipe and the emulator's bounded queue are full, instead of the emulator
// taking everything it is given.
TEST(RobustnessTest, HostInputTheGuestNeverReadsHoldsTheWriterBack) {
  // UART0 at its slowest (UBRDIV0 0xFFFF: 11 baud), so the line itself takes next to nothing.
  Asm slow(0);
  slow.poke(0x50000028, 0xFFFF).spin();
  const std::string slowLine = rawImage("slow.bin", slow.words());
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(SIM_PROGRAM, SIM_PROGRAM, "--seconds", "3", slowLine.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  const long pipeBytes = ::fcntl(in[1], F_GETPIPE_SZ);
  std::vector<char> chunk(4096, 'y');
  std::size_t accepted = 0;
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    const ssize_t n = ::write(in[1], chunk.data(), chunk.size());
    if (n > 0) accepted += static_cast<std::size_t>(n);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipe, the port's queue (a terminal's read may pass it by one read), the bytes on the line.
  EXPECT_LE(accepted, static_cast<std::size_t>(pipeBytes) + 4096 + 256 + 16 + 64);
  EXPECT_GE(accepted, static_cast<std::size_t>(pipeBytes));
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

// The same through a pseudo-terminal (--uart0 pty): the terminal's own
// buffer holds the writer back once the port's queue is full.
TEST(RobustnessTest, HostInputOnAPseudoTerminalHoldsTheWriterBack) {
  Asm slow(0);
  slow.poke(0x50000028, 0xFFFF).spin();
  const std::string err = tempFile("pty.err");
  std::remove(err.c_str());  // a previous run's path is not this one's
  const pid_t pid = startSim({"--seconds", "4", "--uart0", "pty", rawImage("slow.bin", slow.words())}, "/dev/null", err);
  std::string path;
  for (int i = 0; i < 200 && path.empty(); ++i) {
    const std::string text = slurp(err);
    const auto at = text.find("uart0 on ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      path = text.substr(at + 9, text.find('\n', at) - at - 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(path.empty()) << slurp(err);
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::vector<char> chunk(4096, 'y');
  std::size_t accepted = 0;
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) accepted += static_cast<std::size_t>(n);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  // The terminal's buffers (some tens of KiB on Linux) and the port's queue,
  // where an unbounded queue would take hundreds of MiB in that second.
  EXPECT_LE(accepted, std::size_t{1} << 20);
  EXPECT_GT(accepted, 0u);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

}  // namespace
}  // namespace s3c2440::cli
