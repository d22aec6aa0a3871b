// s3c2440-sim: runs a firmware image on the emulated S3C2440 board.
// UART0's bytes go to standard output unchanged; everything else the
// emulator has to say goes to standard error.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/board.h"
#include "io/buzzer_monitor.h"
#include "io/gdb/gdb_run.h"
#include "io/instruction_trace.h"
#include "io/register_dump.h"
#include "io/vcd_writer.h"

using namespace s3c2440;

namespace {

Board* runningBoard = nullptr;
gdb::GdbRun* runningGdb = nullptr;

void onSignal(int) {
  if (runningGdb) runningGdb->quit();
  else if (runningBoard) runningBoard->requestStop();
}

std::unique_ptr<std::FILE, int (*)(std::FILE*)> openForWriting(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "w"), std::fclose);
  if (!file) throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  return file;
}

std::string megahertz(std::uint64_t hz) { return fmt::format("{:.3f} MHz", hz / 1e6); }

void printSummary(Board& board, const Stop& result, double hostSeconds, BuzzerMonitor& buzzer) {
  const Time now = board.now();
  std::FILE* out = stderr;
  fmt::print(out, "\n--- s3c2440-sim: stopped ({}) at {:.6f} s of board time", stopReasonName(result.reason),
             toSeconds(now));
  fmt::print(out, ", {} instructions, {:.3f} s on the host\n", board.instructionsRetired(), hostSeconds);
  if (!result.message.empty()) fmt::print(out, "    {}\n", result.message);
  ClockPower& c = board.clocks();
  fmt::print(out, "clocks: FCLK {}, HCLK {}, PCLK {}, core {} ({} bus mode)\n", megahertz(c.fclk()),
             megahertz(c.hclk()), megahertz(c.pclk()), megahertz(board.coreClock()),
             board.cpu().fastBus() ? "fast" : "asynchronous");
  for (int n = 0; n < 3; ++n) {
    Uart& u = board.uart(n);
    fmt::print(out, "uart{}: {} baud, {} bytes sent\n", n, u.baudRate(), u.wire().size());
  }
  const auto episodes = buzzer.episodes(now);
  if (episodes.empty()) fmt::print(out, "buzzer: silent\n");
  for (const auto& e : episodes) {
    fmt::print(out, "buzzer: {:.6f} s to {:.6f} s ({:.3f} s) at {:.1f} Hz\n", toSeconds(e.start), toSeconds(e.end),
               toSeconds(e.end - e.start), e.hz);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs a firmware image on an emulated S3C2440 board (ARM920T).\n"
               "UART0 is the console: its bytes go to standard output as the board sends them."};
  std::string imagePath, tracePath, vcdPath, instructionTracePath;
  double seconds = 0;
  bool fast = false, exitOnHalt = false, noPollSkip = false, gdbWait = false, gdbDefault = false;
  std::optional<std::uint16_t> gdbPort;
  std::uint64_t fin = ClockPower::kDefaultFinHz;
  app.add_option("IMAGE.elf", imagePath, "firmware image (ELF, 32-bit ARM)")->required();
  const CLI::Validator positive(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !(v > 0))
          return "must be a positive number of seconds, not '" + text + "'";
        return {};
      },
      "S > 0");
  app.add_option("--seconds", seconds, "stop after this many seconds of board time")->check(positive);
  app.add_flag("--fast", fast, "run as fast as possible (default: board time follows the wall clock)");
  app.add_option("--trace", tracePath, "write every peripheral access to this file");
  app.add_option("--vcd", vcdPath, "write GPB1, GPF4-GPF7, the IRQ line and the core's mode as a VCD file");
  app.add_option("--fin", fin, "crystal frequency in Hz")->check(CLI::Range(1'000'000ull, 100'000'000ull));
  app.add_flag("--exit-on-halt", exitOnHalt, "stop with an error when the core halts for good");
  app.add_flag("--no-poll-skip", noPollSkip, "run poll loops instruction by instruction");
  app.add_option("--trace-instructions", instructionTracePath,
                 "write every executed instruction (board time, address, symbol+offset, disassembly) to this "
                 "file; the core then runs instruction by instruction")
      ->type_name("FILE");
  auto* gdbOption = app.add_option(
      "--gdb", gdbPort,
      "serve gdb's remote protocol on 127.0.0.1:PORT (this machine only, never other interfaces); 0 takes a "
      "free port, printed on standard error. The board stops while gdb has it; after a detach or a "
      "disconnect it runs on and the next client can attach (one client at a time). gdb reads peripheral "
      "registers without side effects (URXH keeps its byte); a gdb write to a register is a bus write. "
      "gdb's kill ends the emulation")->type_name("PORT");
  app.add_flag("--gdb-wait", gdbWait, "with --gdb: hold the core at reset until gdb connects and continues");
  app.add_flag("-s", gdbDefault, "as --gdb 1234 (QEMU's -s)")->excludes(gdbOption);
  app.add_flag("-S", gdbWait, "as --gdb-wait (QEMU's -S)");
  CLI11_PARSE(app, argc, argv);
  if (gdbDefault) gdbPort = 1234;
  if (gdbWait && !gdbPort) {
    fmt::print(stderr, "s3c2440-sim: error: --gdb-wait needs --gdb PORT (or -s) to wait for\n");
    return 1;
  }

  try {
    const ElfImage image = ElfImage::load(imagePath);
    Board board(BoardOptions{fin, !noPollSkip});
    board.load(image);

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, std::fclose);
    if (!tracePath.empty()) {
      trace = openForWriting(tracePath);
      board.accessLog().setSink(trace.get());
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> instructionFile(nullptr, std::fclose);
    std::unique_ptr<InstructionTrace> instructionTrace;
    if (!instructionTracePath.empty()) {
      instructionFile = openForWriting(instructionTracePath);
      instructionTrace = std::make_unique<InstructionTrace>(board, instructionFile.get());
    }
    dumpRegistersOnAborts(board, stderr);

    std::unique_ptr<VcdWriter> vcd;
    if (!vcdPath.empty()) {
      vcd = std::make_unique<VcdWriter>(vcdPath);
      const int gpb1 = vcd->addSignal("GPB1", 1);
      int led[4];
      for (int i = 0; i < 4; ++i) led[i] = vcd->addSignal(fmt::format("GPF{}", 4 + i), 1);
      const int irq = vcd->addSignal("nIRQ_active", 1);
      const int mode = vcd->addSignal("core_mode", 5);
      vcd->change(gpb1, 0, board.gpio().pin('B', 1));
      for (int i = 0; i < 4; ++i) vcd->change(led[i], 0, board.gpio().pin('F', 4 + i));
      vcd->change(irq, 0, 0);
      board.gpio().addPinListener([&, gpb1](const PinChange& c) {
        if (c.port == 'B' && c.pin == 1) vcd->change(gpb1, c.time, c.level);
        if (c.port == 'F' && c.pin >= 4 && c.pin <= 7) vcd->change(led[c.pin - 4], c.time, c.level);
      });
      board.setIrqLineObserver([&, irq](Time t, bool up) { vcd->change(irq, t, up); });
      board.setModeObserver([&, mode](Time t, Mode m) { vcd->change(mode, t, static_cast<std::uint64_t>(m)); });
    }

    board.uart(0).setTransmitListener([fast](std::uint8_t byte, Time) {
      std::fputc(byte, stdout);
      if (!fast) std::fflush(stdout);
    });
    BuzzerMonitor buzzer(board.gpio());

    RunLimits limits;
    if (seconds > 0) limits.until = static_cast<Time>(seconds * static_cast<double>(kSecond));
    limits.paced = !fast;
    limits.exitOnHalt = exitOnHalt;

    std::unique_ptr<gdb::GdbRun> gdbRun;
    if (gdbPort) gdbRun = std::make_unique<gdb::GdbRun>(board, limits, gdb::GdbOptions{*gdbPort, gdbWait});

    runningBoard = &board;
    runningGdb = gdbRun.get();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const auto start = std::chrono::steady_clock::now();
    const Stop result = gdbRun ? gdbRun->run() : board.run(limits);
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runningGdb = nullptr;
    runningBoard = nullptr;
    std::fflush(stdout);
    if (instructionFile) std::fflush(instructionFile.get());

    if (vcd) vcd->close(board.now());
    printSummary(board, result, host, buzzer);
    if (result.reason == StopReason::Fault || result.reason == StopReason::Halted)
      std::fputs(registerDump(board).c_str(), stderr);
    switch (result.reason) {
      case StopReason::Fault: fmt::print(stderr, "s3c2440-sim: error: {}\n", result.message); return 2;
      case StopReason::Halted: return exitOnHalt ? 3 : 0;
      default: return 0;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "s3c2440-sim: error: {}\n", e.what());
    return 1;
  }
}
