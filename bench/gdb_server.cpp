// The GDB server's speed on the demonstration image:
//   - round trips per second over TCP on this machine for a single step
//     (vCont;s) and for memory reads (m, 4 bytes and 1 KiB), from a raw
//     protocol client, and for `stepi` from gdb-multiarch itself;
//   - a continue from one RTC tick breakpoint to the next against a free
//     run of the same stretch of board time without gdb (target: within
//     10 %), over TCP and, for the server's own share, with the commands
//     handled in this process without a socket.
// Medians of five rounds, with the range.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "../tests/sim/gdb_test_client.h"
#include "core/board.h"
#include "io/gdb/board_target.h"
#include "io/gdb/gdb_run.h"
#include "io/gdb/session.h"

using namespace s3c2440;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr int kSteps = 20000, kReads = 20000, kTicks = 50;

const ElfImage& image() {
  static const ElfImage i = ElfImage::load(FIRMWARE_DIR "/rtc_alarm.elf");
  return i;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figure {
  std::vector<double> values;
  // "median (lowest-highest)"
  std::string text(const char* format = "{:.0f}") {
    std::sort(values.begin(), values.end());
    const auto f = [&](double v) { return fmt::format(fmt::runtime(format), v); };
    return fmt::format("{} ({}-{})", f(values[values.size() / 2]), f(values.front()), f(values.back()));
  }
};

// A board served by the GDB server in a thread of its own, held at reset.
struct Served {
  Served() : run(board, limits, gdb::GdbOptions{0, true}) {
    board.diagnostics().setEcho(false);
    board.load(image());
    thread = std::thread([this] { run.run(); });
  }
  ~Served() {
    run.quit();
    thread.join();
  }
  Board board;
  RunLimits limits;
  gdb::GdbRun run;
  std::thread thread;
};

template <typename F>
double perSecond(int count, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) f();
  return count / seconds(Clock::now() - start);
}

Time boardTime(gdb::Client& c) {
  std::vector<std::uint8_t> text;
  gdb::fromHex(c.ask("qRcmd," + gdb::toHex("time")), text);
  std::smatch m;
  const std::string s(text.begin(), text.end());
  std::regex_search(s, m, std::regex(R"(board time (\d+)\.(\d+) s)"));
  return std::stoull(m[1]) * kSecond + std::stoull(m[2]);
}

// Seconds a gdb-multiarch session takes with `steps` stepi from xmain.
double gdbSession(int steps) {
  Served served;
  const std::string command = fmt::format(
      "gdb-multiarch -nx -batch -ex 'target remote 127.0.0.1:{}' -ex 'break xmain' -ex continue "
      "-ex 'stepi {}' -ex kill {} >/dev/null 2>&1",
      served.run.port(), steps, FIRMWARE_DIR "/rtc_alarm.elf");
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds(Clock::now() - start);
}

}  // namespace

int main() {
  if (!std::freopen("/dev/null", "w", stderr)) return 1;  // the server's notes are not figures
  Figure trivial, steps, smallReads, bigReads, gdbSteps, continueTime, freeTime, ratio, inProcessRatio;
  for (int round = 0; round < kRounds; ++round) {
    Served served;
    gdb::Client c(served.run.port());
    c.ask("qSupported:multiprocess+");
    c.ask("QStartNoAckMode");
    c.ask(fmt::format("Z0,{:x},4", image().address("xmain").value()));
    c.ask("vCont;c");
    c.ask(fmt::format("z0,{:x},4", image().address("xmain").value()));
    trivial.values.push_back(perSecond(kReads, [&] { c.ask("qC"); }));
    steps.values.push_back(perSecond(kSteps, [&] { c.ask("vCont;s:1"); }));
    smallReads.values.push_back(perSecond(kReads, [&] { c.ask("m30000000,4"); }));
    bigReads.values.push_back(perSecond(kReads / 4, [&] { c.ask("m30000000,400"); }));

    // Tick to tick under gdb, then the same stretch on a board of its own.
    const std::uint32_t tick = image().address("TickIsr").value();
    c.ask(fmt::format("Z0,{:x},4", tick));
    c.ask("vCont;c");
    const Time from = boardTime(c);
    const auto start = Clock::now();
    for (int i = 0; i < kTicks; ++i) c.ask("vCont;c");
    const double underGdb = seconds(Clock::now() - start);
    const Time to = boardTime(c);

    Board free;
    free.diagnostics().setEcho(false);
    free.load(image());
    RunLimits limits;
    limits.until = from;
    free.run(limits);
    limits.until = to;
    const auto freeStart = Clock::now();
    free.run(limits);
    const double freeRun = seconds(Clock::now() - freeStart);
    continueTime.values.push_back(underGdb * 1e3 / kTicks);
    freeTime.values.push_back(freeRun * 1e3 / kTicks);
    ratio.values.push_back(underGdb / freeRun * 100);
    c.send(gdb::frame("k"));

    // The same continues handled in this process: the server's own share.
    Board local;
    local.diagnostics().setEcho(false);
    local.load(image());
    gdb::BoardTarget target(local, RunLimits{});
    gdb::Session session(target);
    session.handle(fmt::format("Z0,{:x},4", tick));
    session.handle("vCont;c");
    const Time localFrom = local.now();
    const auto localStart = Clock::now();
    for (int i = 0; i < kTicks; ++i) session.handle("vCont;c");
    const double inProcess = seconds(Clock::now() - localStart);
    Board localFree;
    localFree.diagnostics().setEcho(false);
    localFree.load(image());
    limits.until = localFrom;
    localFree.run(limits);
    limits.until = local.now();
    const auto localFreeStart = Clock::now();
    localFree.run(limits);
    inProcessRatio.values.push_back(inProcess / seconds(Clock::now() - localFreeStart) * 100);
  }
  const double one = gdbSession(1);
  for (int round = 0; round < kRounds; ++round) {
    const double many = gdbSession(2001);
    gdbSteps.values.push_back(2000 / (many - one));
  }

  std::printf("GDB server round trips on 127.0.0.1 per second (median of %d rounds, lowest-highest)\n", kRounds);
  std::printf("  qC (nothing to do):          %s\n", trivial.text().c_str());
  std::printf("  vCont;s (one instruction):   %s\n", steps.text().c_str());
  std::printf("  m, 4 bytes of SDRAM:         %s\n", smallReads.text().c_str());
  std::printf("  m, 1 KiB of SDRAM:           %s\n", bigReads.text().c_str());
  std::printf("  stepi from gdb-multiarch:    %s\n", gdbSteps.text().c_str());
  std::printf("continue from one RTC tick to the next, %d ticks a round, host ms a tick\n", kTicks);
  std::printf("  under gdb:                   %s\n", continueTime.text("{:.3f}").c_str());
  std::printf("  free run of the same stretch: %s\n", freeTime.text("{:.3f}").c_str());
  std::printf("  under gdb / free run:        %s %% (target: at most 110 %%)\n", ratio.text().c_str());
  std::printf("  the same without the socket: %s %%\n", inProcessRatio.text().c_str());
  return 0;
}
