// Reverse execution with gdb-multiarch in batch mode on the demonstration:
// reverse-continue, -stepi, -step, -next, -finish, watchpoints going back,
// the start of the history, and what the host is given when a stretch runs
// again. Expected instants come from the same board run forward.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/board.h"
#include "processes.h"

namespace s3c2440 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using gdbtest::Child;
using gdbtest::Emulator;
using gdbtest::gdbBatch;
using gdbtest::image;
using gdbtest::symbol;


// Every "monitor time" line: "board time S s, N instructions retired".
std::vector<std::string> monitorTimes(const std::string& text) {
  std::vector<std::string> times;
  const std::regex re(R"(board time (\d+\.\d+ s, \d+) instructions retired)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    times.push_back((*it)[1]);
  return times;
}
double seconds(const std::string& time) { return std::stod(time); }

// What gdb printed after `echo MARK\n`, up to the next `echo MARK...` or `echo END\n`.
std::string section(const std::string& out, const std::string& mark) {
  const auto at = out.find(mark + "\n");
  if (at == std::string::npos) return {};
  const auto begin = at + mark.size();
  const auto end = std::min(out.find("MARK", begin), out.find("END\n", begin));
  return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool contains(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// The board in this process, run forward to the `n`th entry of `address`.
std::string forwardTimeAtHit(std::uint32_t address, int n) {
  Board board;
  board.diagnostics().setEcho(false);
  board.load(image());
  board.control().addBreakpoint(address);
  RunLimits limits;
  limits.until = 30 * kSecond;
  for (int i = 0; i < n; ++i)
    if (board.run(limits).reason != StopReason::Breakpoint) return "no hit";
  const Time t = board.now();
  return fmt::format("{}.{:012d} s, {}", t / kSecond, t % kSecond, board.instructionsRetired());
}

// Break at the 5th tick, back to the 4th: the same instant as a forward
// run to the 4th, one board second earlier; in real time and with --fast.
TEST(GdbReverse, ReverseContinueLandsOnThePreviousTick) {
  const std::string fourth = forwardTimeAtHit(symbol("TickIsr"), 4);
  for (const bool paced : {false, true}) {
    Emulator sim({"--gdb-wait"}, paced);
    const std::string out = gdbBatch(sim.port(), {"break TickIsr", "ignore 1 4", "continue", "monitor time",
                                                  "reverse-continue", "monitor time", "p $pc", "monitor reverse",
                                                  "kill"});
    const auto times = monitorTimes(out);
    ASSERT_EQ(times.size(), 2u) << out;
    EXPECT_EQ(times[1], fourth) << (paced ? "paced\n" : "fast\n") << out;
    EXPECT_NEAR(seconds(times[0]) - seconds(times[1]), 1.0, 2e-3);
    EXPECT_EQ(count(out, "\nBreakpoint 1, TickIsr ()"), 2u) << "both stops are the breakpoint's";
    EXPECT_THAT(out, HasSubstr(fmt::format("$1 = (void (*)(void)) {:#x} <TickIsr()>", symbol("TickIsr"))));
    EXPECT_TRUE(contains(out, R"(reverse execution: \d+ snapshots from 0\.000000 s)")) << out;
  }
}

// Back N instructions and forward N again, from the first tick's
// breakpoint: back through the handler's start and the interrupt's entry
// into the interrupted code, each snapshot's edge crossed on the way.
TEST(GdbReverse, StepsBackThenForwardReturnToTheSameRegisters) {
  constexpr int kSteps = 40;
  Emulator sim({"--gdb-wait"});
  std::vector<std::string> commands{"break TickIsr", "continue", "delete", "echo MARK0\\n", "info registers",
                                    "monitor time", "monitor banked", "echo END\\n"};
  for (int i = 0; i < kSteps; ++i) commands.push_back("reverse-stepi");
  commands.insert(commands.end(), {"echo MARK1\\n", "info registers", "monitor time", "echo END\\n"});
  for (int i = 0; i < kSteps; ++i) commands.push_back("stepi");
  commands.insert(commands.end(), {"echo MARK2\\n", "info registers", "monitor time", "monitor banked", "echo END\\n", "kill"});
  const std::string out = gdbBatch(sim.port(), commands);
  const std::string before = section(out, "MARK0"), back = section(out, "MARK1"), again = section(out, "MARK2");
  ASSERT_FALSE(before.empty()) << out;
  EXPECT_EQ(before.substr(before.find("r0 ")), again.substr(again.find("r0 "))) << out;
  // 40 instructions back is before the IRQ's entry: the core was in Supervisor mode.
  EXPECT_TRUE(contains(back, R"(cpsr +0x[0-9a-f]+ +\[ [^\n]*M=svc)")) << back;
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 3u) << out;
  EXPECT_EQ(std::stoull(times[1].substr(times[1].find(", ") + 2)) + kSteps,
            std::stoull(times[0].substr(times[0].find(", ") + 2)));
  EXPECT_LT(seconds(times[1]), seconds(times[0]));
  EXPECT_THAT(out, Not(HasSubstr("No more reverse-execution history")));
}

// A watch on the seconds the tick handler writes: going back finds the
// write before, stopped at the storing instruction, with the values gdb
// shows going back (the later one old, the earlier one new).
TEST(GdbReverse, WatchpointGoingBackFindsThePreviousWrite) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {"break TickIsr", "ignore 1 4", "continue", "delete", "p/x sec",
                                                "watch sec", "reverse-continue", "p/x sec", "p/x $pc",
                                                "reverse-continue", "p/x sec", "monitor time", "kill"});
  EXPECT_THAT(out, HasSubstr("$1 = 0x34")) << out;
  EXPECT_TRUE(contains(out, R"(Hardware watchpoint 2: sec\n\nOld value = 52 '4'\nNew value = 51 '3'\n)")) << out;
  EXPECT_TRUE(contains(out, R"(Old value = 51 '3'\nNew value = 50 '2'\n)")) << out;
  EXPECT_THAT(out, HasSubstr("sec = BCDSEC;"));
  EXPECT_THAT(out, HasSubstr("$2 = 0x33"));
  EXPECT_THAT(out, HasSubstr("$4 = 0x32"));
  // The store itself, in GetTime, not yet run.
  const auto pc = std::regex_replace(out, std::regex("[^]*\\$3 = (0x[0-9a-f]+)[^]*"), "$1");
  const std::uint32_t store = std::stoul(pc, nullptr, 16);
  EXPECT_GT(store, symbol("GetTime"));
  EXPECT_LT(store, symbol("GetTime") + 0x100);
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_NEAR(seconds(times[0]), 3.0016, 1e-3) << "the write of the third tick";
}

// Source-level stepping back: out of a function called from the tick
// handler, over a call, and into the function the line before called.
TEST(GdbReverse, ReverseFinishNextAndStep) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {"break GetTime", "continue", "delete", "next", "next",
                                                "reverse-finish", "echo MARK1\\n", "next", "echo MARK2\\n",
                                                "reverse-next", "echo MARK3\\n", "next", "reverse-step", "bt 2",
                                                "kill"});
  // reverse-finish: back to the call in TickIsr.
  EXPECT_TRUE(contains(out, R"(\nTickIsr \(\) at [^\n]*rtc_alarm.cpp:110\n110\t    GetTime\(\);\nMARK1)")) << out;
  // next to line 111, reverse-next back over GetTime to 110, without entering it.
  EXPECT_TRUE(contains(section(out, "MARK1"), R"(\n111\t)")) << out;
  EXPECT_TRUE(contains(section(out, "MARK2"), R"(\n110\t    GetTime\(\);\n)")) << out;
  EXPECT_THAT(section(out, "MARK2"), Not(HasSubstr("GetTime () at")));
  // reverse-step from 111 enters GetTime at its end.
  EXPECT_TRUE(contains(section(out, "MARK3"), R"(GetTime \(\) at [^\n]*rtc_alarm.cpp:93\n)")) << out;
  EXPECT_TRUE(contains(out, R"(#1  0x[0-9a-f]+ in TickIsr \(\))")) << out;
}

// Before the first instruction, and before the first hit of a breakpoint,
// there is nothing: gdb says so and the core stands at the reset vector.
TEST(GdbReverse, TheStartOfHistory) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {"reverse-stepi", "p/x $pc", "break xmain", "continue",
                                                "reverse-continue", "p/x $pc", "monitor time", "kill"});
  EXPECT_EQ(count(out, "\nNo more reverse-execution history.\n"), 2u) << out;
  EXPECT_THAT(out, HasSubstr("$1 = 0x0"));
  EXPECT_THAT(out, HasSubstr("Breakpoint 1, xmain ()"));
  EXPECT_THAT(out, HasSubstr("$2 = 0x0"));
  EXPECT_EQ(monitorTimes(out), std::vector<std::string>{"0.000000000000 s, 0"});
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Going back and forward again in the middle of a run writes every UART
// byte, trace line and VCD change once: the same console, --trace and --vcd
// as a run to the same place that never went back, and the same summary.
TEST(GdbReverse, AStretchRunAgainWritesNothingTwice) {
  struct Run {
    std::string console, summary, trace, vcd;
  };
  const auto session = [](const std::string& name, bool paced, const std::vector<std::string>& commands) {
    const std::string base = ::testing::TempDir() + "reverse_" + name;
    Emulator sim({"--gdb-wait", "--trace", base + ".trace", "--vcd", base + ".vcd"}, paced);
    std::vector<std::string> all{"break TickIsr"};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("kill");
    const std::string out = gdbBatch(sim.port(), all);
    EXPECT_EQ(sim.process().wait(), 0) << out;
    const std::string err = sim.process().err();
    // The summary, without the host's time.
    const std::string summary = std::regex_replace(err.substr(err.find("--- s3c2440-sim")),
                                                   std::regex(", [0-9.]+ s on the host"), "");
    return Run{sim.process().out(), summary, fileText(base + ".trace"), fileText(base + ".vcd")};
  };
  for (const bool paced : {false, true}) {
    const Run straight = session("straight", paced, {"ignore 1 2", "continue"});
    const Run back = session("back", paced, {"ignore 1 2", "continue", "reverse-continue", "reverse-stepi",
                                             "reverse-stepi", "delete", "stepi", "break TickIsr", "continue",
                                             "continue", "reverse-stepi", "continue"});
    EXPECT_THAT(straight.console, HasSubstr("RTC TIME :    8-10-30 - WED - 11:55:32\r\n"));
    EXPECT_EQ(back.console, straight.console) << (paced ? "paced" : "fast");
    EXPECT_EQ(back.summary, straight.summary);
    EXPECT_GT(straight.trace.size(), 1000u);
    EXPECT_TRUE(back.trace == straight.trace) << "--trace: " << back.trace.size() << " bytes, not "
                                              << straight.trace.size();
    EXPECT_TRUE(back.vcd == straight.vcd) << "--vcd: " << back.vcd.size() << " bytes, not " << straight.vcd.size();
  }
}

// A terminal on the board's UART0 pty, as a user's (raw: bytes as they are).
class PtyTerminal {
 public:
  explicit PtyTerminal(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~PtyTerminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  void type(const std::string& keys) { EXPECT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Reads until what was read ends with `text` (or 20 s pass).
  bool readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen.ends_with(text) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.ends_with(text);
  }
  std::string seen;

 private:
  int fd_;
};

// Keys typed on a pty while gdb runs the console example: going back to
// the start and running the same stretch again feeds them again at their
// instants (the same answer comes), and the terminal sees each prompt and
// echo once; what is typed after the furthest point is taken live.
// In real time and with --fast.
void keysTypedOnAPty(bool paced) {
  SCOPED_TRACE(paced ? "paced" : "fast");
  const std::string console = std::filesystem::path(IMAGE_PATH).parent_path() / "console.elf";
  Emulator sim({"--gdb-wait", "--uart0", "pty"}, paced, console);
  std::smatch m;
  const std::string err = sim.process().err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("uart0 on (/dev/\\S+)"))) << err;
  PtyTerminal terminal(m[1]);
  ASSERT_TRUE(terminal.open()) << m[1];
  auto gdb = gdbtest::startGdb(sim.port(), {"break Uart_GetIntNum", "continue", "monitor time", "reverse-continue",
                                            "break Uart_GetIntNum", "continue", "monitor time", "delete",
                                            "continue", "kill"});
  ASSERT_TRUE(terminal.readUntil("What is your name? ")) << terminal.seen;
  terminal.type("Ada\r");
  ASSERT_TRUE(terminal.readUntil("Hello, Ada. A number? ")) << terminal.seen;
  // gdb goes back to the start and runs to the same breakpoint again, then on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  terminal.type("7\r");
  ASSERT_TRUE(terminal.readUntil("7 squared is 49\r\nWhat is your name? ")) << terminal.seen;
  gdb->signal(SIGINT);
  EXPECT_EQ(gdb->wait(std::chrono::seconds(20)), 0);
  const std::string out = gdb->out();
  EXPECT_EQ(terminal.seen, "What is your name? Ada\r\nHello, Ada. A number? 7\r\n7 squared is 49\r\nWhat is your name? ")
      << out;
  EXPECT_THAT(out, HasSubstr("No more reverse-execution history."));
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 2u) << out;
  EXPECT_EQ(times[1], times[0]) << "the same stop, with the same keys at the same instants";
}

TEST(GdbReverse, KeysTypedOnAPtyAreReplayedNotLostNorDoubled) {
  keysTypedOnAPty(false);
  keysTypedOnAPty(true);
}

// A detach after going back: the board first runs on to where it had
// been, then on its own, as if gdb had never been there.
TEST(GdbReverse, DetachAfterGoingBackLeavesTheRunAsIfGdbHadNeverBeenThere) {
  Child plain({SIM_PATH, "--fast", "--seconds", "4", IMAGE_PATH});
  ASSERT_EQ(plain.wait(), 0);
  Emulator sim({"--seconds", "4", "--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {"break TickIsr", "continue", "continue", "reverse-continue",
                                                "reverse-stepi", "delete", "detach"});
  EXPECT_THAT(out, HasSubstr("[Inferior 1 (Remote target) detached]"));
  EXPECT_EQ(sim.process().wait(), 0);
  EXPECT_EQ(sim.process().out(), plain.out());
  const auto summary = [](const std::string& err) {
    return std::regex_replace(err.substr(err.find("--- s3c2440-sim")), std::regex(", [0-9.]+ s on the host"), "");
  };
  EXPECT_EQ(summary(sim.process().err()), summary(plain.err()));
}

// With --reverse-memory 0 there is no history: gdb is told the target
// cannot go back, and a bs sent all the same gets an error.
TEST(GdbReverse, OffWithNoMemory) {
  Emulator sim({"--gdb-wait", "--reverse-memory", "0"});
  const std::string out =
      gdbBatch(sim.port(), {"stepi", "reverse-stepi", "monitor reverse", "p/x $pc", "monitor help", "kill"});
  EXPECT_TRUE(contains(out, R"(\n  reverse +reverse execution's history)")) << out;
  EXPECT_THAT(out, HasSubstr("Target remote does not support this command.")) << out;
  EXPECT_THAT(out, HasSubstr("reverse execution is off (--reverse-memory 0)"));
  EXPECT_THAT(out, HasSubstr(fmt::format("$1 = {:#x}", symbol("ResetHandler")))) << "the step stands";
}

}  // namespace
}  // namespace s3c2440
