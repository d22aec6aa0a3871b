// gdb-multiarch against the emulator's GDB server on the demonstration
// image, in batch mode, checked by what gdb prints. Expected values come
// from the image's symbols and from the same board run in this process.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>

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
using gdbtest::startGdb;


bool contains(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

struct BoardTime {
  double seconds;
  std::uint64_t instructions;
};
std::vector<BoardTime> monitorTimes(const std::string& text) {
  std::vector<BoardTime> times;
  const std::regex re(R"(board time (\d+\.\d+) s, (\d+) instructions retired)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    times.push_back({std::stod((*it)[1]), std::stoull((*it)[2])});
  return times;
}

// The board in this process, run the way the server runs it.
struct Reference {
  Reference() {
    board.diagnostics().setEcho(false);
    board.load(image());
  }
  Stop runTo(std::uint32_t address) {
    board.control().addBreakpoint(address);
    RunLimits limits;
    limits.until = board.now() + 10 * kSecond;
    const Stop s = board.run(limits);
    board.control().removeBreakpoint(address);
    return s;
  }
  Board board;
};

TEST(GdbClient, BreakAtXmainThenRegistersStepsAndMemory) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {
      "info registers pc", "break xmain", "continue", "info registers", "monitor time", "shell sleep 0.3",
      "monitor time", "stepi", "stepi", "stepi", "stepi", "p/x $pc", "monitor time", "x/4wx 0x30000000",
      "x/2wx 0x20000000", "kill"});
  EXPECT_THAT(out, HasSubstr("pc             0x0                 0x0 <__ENTRY>")) << out << "held at reset";
  EXPECT_THAT(out, HasSubstr("Breakpoint 1, xmain () at"));
  const std::uint32_t xmain = symbol("xmain");
  EXPECT_THAT(out, HasSubstr(fmt::format("pc             {:#x}", xmain)));
  EXPECT_TRUE(contains(out, R"(cpsr           0x[0-9a-f]+ +\[ M=svc )")) << out;

  // Four steps from xmain: three moves, then the call of ChangeClockDivider.
  Reference ref;
  ref.runTo(xmain);
  std::vector<std::uint32_t> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(ref.board.control().step().pc);
  EXPECT_EQ(expected.back(), symbol("ChangeClockDivider"));
  std::vector<std::string> shown;  // gdb prints the address where a step ends inside a line
  for (int i = 0; i < 3; ++i) shown.push_back(fmt::format("{:#010x}", expected[i]));
  EXPECT_EQ(all(out, R"(\n(0x[0-9a-f]{8})\t)"), shown) << "stepi lands on each next instruction";
  EXPECT_THAT(out, HasSubstr(fmt::format("$1 = {:#x}", expected.back())));

  // Board time stands still while stopped; a step is one instruction.
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 3u) << out;
  EXPECT_EQ(times[0].seconds, times[1].seconds);
  EXPECT_EQ(times[0].instructions, times[1].instructions);
  EXPECT_EQ(times[2].instructions, times[0].instructions + 4);
  EXPECT_EQ(times[2].instructions, ref.board.instructionsRetired());
  EXPECT_NEAR(times[2].seconds, toSeconds(ref.board.now()), 1e-12);

  std::uint32_t words[4];
  ASSERT_TRUE(ref.board.debugRead(0x30000000, words, sizeof words));
  EXPECT_THAT(out, HasSubstr(fmt::format("0x30000000 <mallocPt>:\t{:#010x}\t{:#010x}\t{:#010x}\t{:#010x}", words[0],
                                         words[1], words[2], words[3])))
      << out;
  EXPECT_THAT(out, HasSubstr("Cannot access memory at address 0x20000000"));
}

TEST(GdbClient, TickBreakpointOncePerBoardSecondAndTheUnwindThroughTheInterrupt) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {
      "break TickIsr", "continue", "monitor time", "continue", "monitor time", "continue", "monitor time",
      "info breakpoints", "break GetTime", "continue", "bt", "finish", "monitor banked", "kill"});
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 3u) << out;
  EXPECT_NEAR(times[1].seconds - times[0].seconds, 1.0, 1e-6) << out;
  EXPECT_NEAR(times[2].seconds - times[1].seconds, 1.0, 1e-6);
  EXPECT_THAT(out, HasSubstr("breakpoint already hit 3 times"));
  // The handler's frame unwinds to the interrupted main flow.
  EXPECT_TRUE(contains(out, R"(#0  GetTime \(\) at [^\n]*\n#1  0x[0-9a-f]+ in TickIsr \(\))")) << out;
  EXPECT_TRUE(contains(out, R"(\n#[2-5]  [^\n]*xmain \(\) at)"));
  // finish returns from GetTime into the handler, to the line after the call.
  // The backtrace ends at the start-up code that jumped to xmain, not in a made-up frame at 0.
  EXPECT_TRUE(contains(out, R"(\n#\d+  0x[0-9a-f]+ in ResetHandler \(\) at [^\n]*\nTickIsr \(\) at [^\n]*rtc_alarm.cpp:111\n)"))
      << out;
  EXPECT_TRUE(contains(out, R"(irq +33ff[0-9a-f]{4} +[0-9a-f]{8} +[0-9a-f]{8} \[ svc[^\n]*\(current\))"))
      << out;
}

TEST(GdbClient, WatchpointsOnAGlobalAndOnAPeripheralRegister) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {
      "watch sec", "continue", "continue", "p/x $pc", "delete", "rwatch *(unsigned char *)0x57000070", "continue",
      "bt 2", "delete", "finish", "p/x sec", "kill"});
  // The tick handler writes the seconds: each write is seen with its values.
  EXPECT_THAT(out, HasSubstr("Hardware watchpoint 1: sec"));
  const auto news = all(out, R"(New value = (\d+))");
  ASSERT_EQ(news.size(), 2u) << out;
  EXPECT_EQ(std::stoi(news[1]), std::stoi(news[0]) + 1);
  // The stop is right after the store that wrote it.
  Reference ref;
  ref.board.control().addWatchpoint(image().address("sec").value(), 1, WatchKind::Write);
  RunLimits limits;
  limits.until = 10 * kSecond;
  const Stop first = ref.board.run(limits);
  ASSERT_EQ(first.reason, StopReason::Watchpoint);
  const Stop second = ref.board.run(limits);
  EXPECT_THAT(out, HasSubstr(fmt::format("$1 = {:#x}", second.pc)));
  EXPECT_EQ(second.pc, second.watch->pc + 4);

  // BCDSEC is read by GetTime.
  EXPECT_THAT(out, HasSubstr("Hardware read watchpoint 2: *(unsigned char *)0x57000070"));
  EXPECT_TRUE(contains(out, R"(Value = \d+ '.*'\n0x[0-9a-f]+ in GetTime \(\) at [^\n]*\n\d+\t    sec = BCDSEC;)")) << out;
  EXPECT_TRUE(contains(out, R"(#1  0x[0-9a-f]+ in TickIsr \(\))"));
  const auto value = all(out, R"(Value = (\d+))");
  const auto sec = all(out, R"(\$2 = (0x[0-9a-f]+))");
  ASSERT_EQ(value.size(), 1u);
  ASSERT_EQ(sec.size(), 1u);
  EXPECT_EQ(std::stoi(value[0]), std::stoi(sec[0], nullptr, 16)) << "gdb read what the core read";
}

TEST(GdbClient, MonitorCommands) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {
      "monitor help", "break TickIsr", "continue", "continue", "monitor regs RTC", "monitor regs rtc",
      "monitor clocks", "monitor regs NOPE", "monitor time now", "monitor reset", "flushregs", "p/x $pc",
      "continue", "monitor time", "kill"});
  for (const char* command : {"time", "clocks", "regs NAME", "banked", "reset", "help"})
    EXPECT_TRUE(contains(out, fmt::format("\n  {} +[a-zA-Z]", command))) << command;
  // The BCD time registers, at their addresses.
  for (const auto& [name, address] : {std::pair{"BCDSEC", 0x57000070}, {"BCDMIN", 0x57000074},
                                      {"BCDHOUR", 0x57000078}, {"BCDYEAR", 0x57000088}})
    EXPECT_TRUE(contains(out, fmt::format(R"(\n  {} +{:#010x}  0x[0-9a-f]{{2}}\n)", name, address)))
        << out;
  EXPECT_THAT(out, HasSubstr("FCLK 405.000 MHz, HCLK 101.250 MHz, PCLK 101.250 MHz"));
  Reference ref;
  ref.runTo(symbol("TickIsr"));
  EXPECT_THAT(out, HasSubstr(fmt::format("UART0: {} baud", ref.board.uart(0).baudRate())));
  EXPECT_THAT(out, HasSubstr("monitor regs: no block named 'NOPE'; the blocks are: "));
  EXPECT_THAT(out, HasSubstr("monitor time: takes no arguments, not 'now'"));
  // Reset holds the core at the reset vector, and the image starts again.
  EXPECT_THAT(out, HasSubstr("power-on reset; the core is held at __ENTRY"));
  EXPECT_THAT(out, HasSubstr("$1 = 0x0"));
  EXPECT_EQ(all(out, R"((Breakpoint 1, TickIsr))").size(), 3u);
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GT(times[0].seconds, 3.0) << "board time goes on through a reset";

  // At the second tick: the time the demonstration set, a second or two on
  // (it writes 0x37 for minute 55 and 0x0b for hour 11, and prints them with %d).
  EXPECT_TRUE(contains(out, R"(\n  BCDSEC +0x57000070  0x3[12]\n)")) << out;
  EXPECT_TRUE(contains(out, R"(\n  BCDMIN +0x57000074  0x37\n)"));
  EXPECT_TRUE(contains(out, R"(\n  BCDHOUR +0x57000078  0x0b\n)"));
  EXPECT_TRUE(contains(out, R"(\n  BCDYEAR +0x57000088  0x08\n)"));
}

// monitor save at the second tick, two ticks on, monitor load: the board is
// back at the second tick, and runs the same two ticks to the same instant.
TEST(GdbClient, MonitorSaveAndLoad) {
  const std::string state = ::testing::TempDir() + "gdb_tick2.state";
  std::filesystem::remove(state);
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {
      "break TickIsr", "continue", "continue", "monitor time", "monitor save " + state, "continue", "continue",
      "monitor time", "monitor load " + state, "flushregs", "monitor time", "p/x $pc", "continue", "continue",
      "monitor time", "monitor load " + state + ".missing", "monitor load", "monitor time", "kill"});
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 5u) << out;
  EXPECT_EQ(times[2].seconds, times[0].seconds) << "back at the second tick";
  EXPECT_EQ(times[2].instructions, times[0].instructions);
  EXPECT_EQ(times[3].seconds, times[1].seconds) << "the same two ticks again";
  EXPECT_EQ(times[3].instructions, times[1].instructions);
  EXPECT_EQ(times[4].instructions, times[3].instructions) << "a refused load changes nothing";
  EXPECT_THAT(out, HasSubstr("saved the board at "));
  EXPECT_TRUE(contains(out, "loaded .*gdb_tick2.state: board time [0-9.]+ s, the core at TickIsr")) << out;
  EXPECT_THAT(out, HasSubstr(fmt::format("$1 = {:#x}", symbol("TickIsr"))));
  EXPECT_THAT(out, HasSubstr("monitor load: " + state + ".missing: No such file or directory"));
  EXPECT_THAT(out, HasSubstr("monitor load: needs a file name"));
}

TEST(GdbClient, CtrlCStopsARunningBoard) {
  Emulator sim({}, true);  // paced: board time follows the wall clock
  auto gdb = startGdb(sim.port(), {"continue", "monitor time", "info registers pc", "detach"});
  ASSERT_TRUE(sim.process().waitForErr("client connected"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // gdb has continued by now
  gdb->signal(SIGINT);
  EXPECT_EQ(gdb->wait(std::chrono::seconds(20)), 0);
  const std::string out = gdb->out();
  EXPECT_THAT(out, HasSubstr("Program received signal SIGINT, Interrupt.")) << out;
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 1u) << out;
  EXPECT_GT(times[0].seconds, 1.0) << "the board ran with the wall clock";
  EXPECT_THAT(out, HasSubstr("[Inferior 1 (Remote target) detached]"));
}

// Points at the top of the address space once the board has run: the last
// word takes a breakpoint, a watch over everything is refused, and the
// board goes on serving gdb.
TEST(GdbClient, PointsAtTheTopOfTheAddressSpace) {
  Emulator sim({"--gdb-wait"});
  const std::string out = gdbBatch(sim.port(), {"break TickIsr", "continue", "break *0xfffffffc", "stepi",
                                                "delete", "watch *(char (*)[0x7ffffff0])0", "stepi",
                                                "info registers pc", "kill"});
  EXPECT_THAT(out, HasSubstr("Breakpoint 2 at 0xfffffffc")) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Cannot insert breakpoint 2"))) << out;
  EXPECT_THAT(out, HasSubstr("Could not insert hardware watchpoint 3")) << out;
  EXPECT_TRUE(contains(out, R"(pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <TickIsr\(\)\+)")) << "the stepi ran on in TickIsr: " << out;
  EXPECT_EQ(sim.process().wait(), 0) << sim.process().err();
}

TEST(GdbClient, DetachLeavesTheRunGoingOnAsIfGdbHadNeverBeenThere) {
  const std::vector<std::string> options{"--seconds", "4", "--gdb-wait"};
  std::string freeRun;
  {
    Child plain({SIM_PATH, "--fast", "--seconds", "4", IMAGE_PATH});
    ASSERT_EQ(plain.wait(), 0);
    freeRun = plain.out();
  }
  Emulator sim(options);
  const std::string out = gdbBatch(sim.port(), {"break TickIsr", "continue", "delete", "stepi", "detach"});
  EXPECT_THAT(out, HasSubstr("[Inferior 1 (Remote target) detached]"));
  EXPECT_EQ(sim.process().wait(), 0);
  EXPECT_THAT(sim.process().err(), HasSubstr("detached; the board runs on"));
  EXPECT_THAT(sim.process().out(), HasSubstr("RTC TIME :    8-10-30 - WED - 11:55:33"));
  EXPECT_EQ(sim.process().out(), freeRun) << "stopping and stepping changed nothing the board did";
}

TEST(GdbClient, OneClientAtATimeAndTheNextIsServed) {
  Emulator sim({"--gdb-wait"});
  // The first client holds on until the second has been refused.
  const std::string release = fmt::format("{}gdb_release_{}", ::testing::TempDir(), getpid());
  std::filesystem::remove(release);
  auto first = startGdb(sim.port(), {fmt::format("shell while [ ! -e '{}' ]; do sleep 0.02; done", release), "detach"});
  ASSERT_TRUE(sim.process().waitForErr("client connected"));
  const std::string second = gdbBatch(sim.port(), {"info registers pc"});
  EXPECT_THAT(second, HasSubstr("another gdb is already attached to this board; only one client at a time"));
  EXPECT_THAT(sim.process().err(), HasSubstr("refused a client from 127.0.0.1:"));
  std::ofstream{release} << "go\n";
  EXPECT_EQ(first->wait(), 0);
  std::filesystem::remove(release);
  EXPECT_THAT(first->out(), HasSubstr("detached"));
  // The board runs on after the detach; the next client stops it where it is.
  const std::string third = gdbBatch(sim.port(), {"monitor time", "kill"});
  const auto times = monitorTimes(third);
  ASSERT_EQ(times.size(), 1u) << third;
  EXPECT_GT(times[0].instructions, 0u);
  EXPECT_EQ(sim.process().wait(), 0);
  EXPECT_THAT(sim.process().err(), HasSubstr("killed: the emulation ends"));
}

TEST(GdbClient, TheSameScriptGivesTheSameOutput) {
  const std::vector<std::string> script{"break TickIsr", "continue", "continue", "monitor time", "info registers",
                                        "watch sec", "continue", "stepi", "x/8wx $sp", "monitor time", "kill"};
  std::string runs[2];
  for (std::string& run : runs) {
    Emulator sim({"--gdb-wait"});
    run = std::regex_replace(gdbBatch(sim.port(), script), std::regex("127\\.0\\.0\\.1:\\d+"), "PORT");
  }
  EXPECT_THAT(runs[0], HasSubstr("Hardware watchpoint 2: sec"));
  EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
}  // namespace s3c2440

namespace s3c2440 {
// A register access is part of its statement, so no accessor function is
// ever stepped into or reported. The tick handler's first statement is
// ClearPending, an inline function of the register header: the breakpoint
// stops in TickIsr on its first store, and next, step and finish go on
// through the handler's own lines, a step into a call entering the function
// called. In real time and with --fast.
TEST(GdbClient, ABreakAtAHandlerStopsOnItsFirstStatementAndStepsStayInTheFirmware) {
  for (const bool paced : {true, false}) {
    Emulator sim({"--gdb-wait"}, paced);
    const std::string out =
        gdbBatch(sim.port(), {"break TickIsr", "continue", "next", "next", "step", "step", "finish", "next", "bt 1", "kill"});
    SCOPED_TRACE(paced ? "paced" : "fast");
    EXPECT_TRUE(contains(out, R"(\nBreakpoint 1, TickIsr \(\) at [^\n]*/Src/Inc/2440addr.h:(\d+)\n\1\t    SRCPND = )")) << out;
    EXPECT_TRUE(contains(out, R"(\n\d+\t    ClearPending\(BIT_TICK\);\n\d+\t    GetTime\(\);\nGetTime \(\) at [^\n]*/Src/rtc_alarm.cpp:\d+\n)"))
        << "next went over ClearPending, step entered GetTime\n" << out;
    EXPECT_TRUE(contains(out, R"(\nGetTime \(\) at [^\n]*\n(\d+\t[^\n]*\n){2}(Run till exit[^\n]*\n)?TickIsr \(\) at [^\n]*/Src/rtc_alarm.cpp:\d+\n)"))
        << "finish came back to the handler\n" << out;
    EXPECT_THAT(out, Not(HasSubstr("Register<"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("operator"))) << out;
    // gdb's kill ends the emulation, and its summary says so.
    EXPECT_EQ(sim.process().wait(), 0);
    EXPECT_THAT(sim.process().err(), HasSubstr("--- s3c2440-sim: stopped (gdb's kill) at ")) << sim.process().err();
  }
}

namespace {

// The same gdb sessions with board time following the wall clock, as a
// user runs them (`-s -S` without --fast).
TEST(GdbRealTime, ContinueAfterABreakAtXmainRunsTheBoardOn) {
  Emulator sim({"--gdb-wait"}, true);
  auto gdb = startGdb(sim.port(), {"break xmain", "continue", "next", "monitor time", "delete", "continue",
                                   "monitor time", "detach"});
  // Stopped after the PLL change, the board must take up the wall clock's pace again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (sim.process().out().find("11:55:32") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gdb->signal(SIGINT);
  EXPECT_EQ(gdb->wait(std::chrono::seconds(20)), 0);
  const std::string out = gdb->out();
  EXPECT_THAT(sim.process().out(), HasSubstr("RTC TIME :    8-10-30 - WED - 11:55:32")) << out;
  EXPECT_THAT(out, HasSubstr("Breakpoint 1, xmain () at"));
  EXPECT_TRUE(contains(out, R"(\n51\t)")) << "next went on to the next line\n" << out;
  EXPECT_THAT(out, HasSubstr("Program received signal SIGINT, Interrupt."));
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 2u) << out;
  EXPECT_GT(times[1].seconds, times[0].seconds + 1.0);
}

// The tick handler is entered by an exception and returns with `ldm
// sp!, {..., pc}^`: finish stops where that return lands, the interrupted
// instruction, back in Supervisor mode; in real time and with --fast.
TEST(GdbRealTime, FinishOutOfTheTickHandlerStopsAtTheInterruptedInstruction) {
  Reference ref;
  const Stop tick = ref.runTo(symbol("TickIsr"));
  ASSERT_EQ(tick.reason, StopReason::Breakpoint);
  const std::uint32_t interrupted = ref.board.cpu().lr() - 4;
  for (const bool paced : {true, false}) {
    Emulator sim({"--gdb-wait"}, paced);
    const std::string out = gdbBatch(sim.port(), {"break TickIsr", "continue", "monitor time", "delete", "finish",
                                                  "p/x $pc", "info registers cpsr", "monitor time", "kill"});
    EXPECT_TRUE(contains(out, R"(\nxmain \(\) at [^\n]*rtc_alarm.cpp:\d+\n)")) << out;
    EXPECT_THAT(out, HasSubstr(fmt::format("$1 = {:#x}", interrupted))) << out;
    EXPECT_TRUE(contains(out, R"(cpsr +0x[0-9a-f]+ +\[ M=svc )")) << out;
    const auto times = monitorTimes(out);
    ASSERT_EQ(times.size(), 2u) << out;
    EXPECT_NEAR(times[0].seconds, toSeconds(tick.time), 1e-9) << (paced ? "paced" : "fast");
    EXPECT_LT(times[1].seconds - times[0].seconds, 0.01) << "the handler's line takes a few milliseconds";
  }
}

}  // namespace
}  // namespace s3c2440
