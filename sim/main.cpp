// s3c2440-sim: runs a firmware image on the emulated S3C2440 board.
// UART0's bytes go to standard output unchanged; everything else the
// emulator has to say goes to standard error.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <vector>

#include <unicorn/unicorn.h>

#include "core/board.h"
#include "core/image_loader.h"
#include "core/run_watchdog.h"
#include "core/linux_boot.h"
#include "core/semihosting.h"
#include "io/board_ports.h"
#include "io/board_recorders.h"
#include "io/buzzer_monitor.h"
#include "io/command_line.h"
#include "io/gdb/gdb_run.h"
#include "io/input_script.h"
#include "io/instruction_trace.h"
#include "io/option_table.h"
#include "io/kernel_halt_watch.h"
#include "io/output_file.h"
#include "io/register_dump.h"
#include "io/serial_rates.h"
#include "io/run_state.h"
#include "io/state_file.h"
#include "io/units.h"
#include "io/vcd_writer.h"
#include "io/wav_writer.h"

using namespace s3c2440;

namespace {

// Standard error is written with the C library and checked at the end: a
// failed write there (2>/dev/full, a closed stderr) must not become an
// exception on the way out.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), stderr);
}

Board* runningBoard = nullptr;
gdb::GdbRun* runningGdb = nullptr;

// The board lives until the process ends and is left to the system then:
// freeing the engine's tables (some 11,000 coprocessor-register entries)
// costs as much as a minute of the demonstration. Held here, the board is no
// leak to a leak checker; the deleter still has it say what it has to say.
struct BoardLeftToTheSystem {
  static inline Board* board = nullptr;
  void operator()(Board* b) const {
    b->diagnostics().flush();
    board = b;
  }
};

std::string versionText() {
  const unsigned unicorn = uc_version(nullptr, nullptr);  // major, minor, patch, extra: a byte each
  return fmt::format("s3c2440-sim {} (S3C2440 board, ARM920T core on Unicorn {}.{}.{})", S3C2440_SIM_VERSION,
                     unicorn >> 24, (unicorn >> 16) & 0xFF, (unicorn >> 8) & 0xFF);
}

// SIGINT, SIGTERM and SIGHUP end the run at the next boundary the core
// reaches, with the summary and every output flushed, and the status the
// shell gives a process ended by that signal (128 + its number). A second
// SIGINT, for a user who does not want to wait, ends the process at once.
volatile std::sig_atomic_t endingSignal = 0;

void onSignal(int signal) {
  if (endingSignal != 0 && signal == SIGINT) _exit(128 + SIGINT);
  if (endingSignal == 0) endingSignal = signal;
  if (runningGdb) runningGdb->quit();
  else if (runningBoard) runningBoard->requestStop();
}

void catchEndingSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}


// A file option given an empty value (`--trace ''`) would otherwise read as
// the option left out; an output that is an input (the image, the script)
// would be truncated before the run reads it. Both are refused before any
// file is opened. What is wrong, or nothing.
std::string fileOptionProblem(const CLI::App& app, const std::vector<std::pair<std::string, std::string>>& outputs,
                              const std::vector<std::string>& inputs) {
  for (const char* option :
       {"--trace", "--vcd", "--wav", "--trace-instructions", "--script", "--gdb", "--kernel", "--initrd"}) {
    const CLI::Option* o = app.get_option_no_throw(option);
    if (!o || o->count() == 0) continue;
    for (const std::string& value : o->results())
      if (value.empty()) return fmt::format("{}: an empty {}", option, std::string(option) == "--gdb" ? "port" : "path");
  }
  for (const auto& [option, path] : outputs) {
    struct stat out {};
    if (path.empty() || ::stat(path.c_str(), &out) != 0) continue;
    if (S_ISDIR(out.st_mode)) return fmt::format("{} {}: a directory, not a file to write", option, path);
    for (const std::string& input : inputs) {
      struct stat in {};
      if (!input.empty() && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino &&
          S_ISREG(out.st_mode))
        return fmt::format("{} {}: that is the input {}; writing it would destroy it", option, path, input);
    }
  }
  return {};
}

// What ended a run, beyond the board's own reason: for the summary's first line.
struct RunEnd {
  bool quitTyped = false;                  // Ctrl-A x
  std::optional<int> guestExit;            // semihosting's SYS_EXIT
  std::optional<std::string> lineSeen;     // --stop-on-line's line
  bool gdbKilled = false;
  bool outputFailed = false;               // a write failed: the run stopped there
  Time seconds = kNever, scriptStop = kNever;
  std::uint64_t instructions = 0;
};

std::string stopCause(const Stop& result, const RunEnd& end) {
  switch (result.reason) {
    case StopReason::TimeLimit:
      if (end.scriptStop < end.seconds) return fmt::format("the script's stop at {} s", toSeconds(end.scriptStop));
      if (end.seconds != kNever) return fmt::format("--seconds {}", toSeconds(end.seconds));
      return "the end of board time";
    case StopReason::InstructionLimit: return fmt::format("--instructions {}", end.instructions);
    case StopReason::Interrupted:
      if (end.quitTyped) return "Ctrl-A x";
      if (end.guestExit) return fmt::format("the guest exited with status {}", *end.guestExit);
      if (end.lineSeen) return fmt::format("line seen: {}", *end.lineSeen);
      if (end.gdbKilled) return "gdb's kill";
      if (end.outputFailed) return "an output could not be written";
      return stopReasonName(result.reason);  // a signal: the next line names it
    default: return stopReasonName(result.reason);
  }
}

void printSummary(Board& board, const Stop& result, const std::string& cause, double hostSeconds,
                  BuzzerMonitor& buzzer) {
  const Time now = board.now();
  say("\n--- s3c2440-sim: stopped ({}) at {:.6f} s of board time", cause, toSeconds(now));
  say(", {} instructions, {:.3f} s on the host\n", board.instructionsRetired(), hostSeconds);
  if (!result.message.empty()) say("    {}\n", result.message);
  if (const std::uint64_t repeated = board.instructionsRepeated())
    say("    {} of the instructions counted without running them: loops proven to change nothing\n",
               repeated);
  ClockPower& c = board.clocks();
  say("clocks: FCLK {}, HCLK {}, PCLK {}, core {} ({} bus mode)\n", megahertz(c.fclk()),
             megahertz(c.hclk()), megahertz(c.pclk()), megahertz(board.coreClock()),
             board.cpu().fastBus() ? "fast" : "asynchronous");
  for (int n = 0; n < 3; ++n) {
    Uart& u = board.uart(n);
    say("uart{}: {} baud, {} bytes sent", n, u.baudRate(), u.bytesSent());
    if (u.receiveOverruns()) say(", {} received bytes lost to overruns", u.receiveOverruns());
    if (u.overrunsUnread() > 1)
      say(" ({} since the guest last read its receiver: it is not reading it)", u.overrunsUnread());
    if (const std::size_t cut = (u.sending() ? 1 : 0) + u.bytesWaiting())
      say("; the stop cut {} more ({} on the wire, {} waiting)", cut, u.sending() ? 1 : 0, u.bytesWaiting());
    say("\n");
    if (u.bytesSent())  // a rate nothing was sent at is no one's concern
      if (const std::string note = nonstandardBaudNote(u.baudRate()); !note.empty()) say("    {}\n", note);
  }
  for (const SleepInterval& s : board.sleep().intervals()) {
    if (s.end == kNever)
      say("sleep: from {:.6f} s, still asleep{}\n", toSeconds(s.start), s.sdramKept ? "" : ", SDRAM lost");
    else
      say("sleep: {:.6f} s to {:.6f} s ({:.3f} s), woken by the {}{}\n", toSeconds(s.start),
                 toSeconds(s.end), toSeconds(s.end - s.start), s.wokenBy, s.sdramKept ? "" : ", SDRAM lost");
  }
  const auto episodes = buzzer.episodes(now);
  if (episodes.empty()) say("buzzer: silent\n");
  for (const auto& e : episodes) {
    say("buzzer: {:.6f} s to {:.6f} s ({:.3f} s) at {:.1f} Hz\n", toSeconds(e.start), toSeconds(e.end),
               toSeconds(e.end - e.start), e.hz);
  }
}

}  // namespace

// A standard stream the emulator was started without is held by a device,
// so that no file it opens takes its number: standard input reads as ended,
// and writes to standard output or error fail as on a full disk, which ends
// the run as any failed output does.
void holdClosedStandardStreams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open(fd == STDIN_FILENO ? "/dev/null" : "/dev/full", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      ::close(held);
    }
  }
}

// What identifies the image a state file was saved with: its file's
// contents (the kernel's and the initrd's); none when the run names none.
std::optional<std::uint64_t> imageHash(const std::string& imagePath, const LinuxBootOptions& kernel) {
  if (!kernel.kernelPath.empty()) {
    const std::uint64_t hash = fileHash(kernel.kernelPath);
    return kernel.initrdPath.empty() ? hash : fileHash(kernel.initrdPath, hash);
  }
  if (!imagePath.empty()) return fileHash(imagePath);
  return std::nullopt;
}

// Reverse execution's snapshots of the whole run, and its host input taken
// and fed where the history says.
gdb::History reverseHistory(Board& board, const RunOwners& owners, BoardPorts& serial, std::uint64_t memory) {
  gdb::TimelineHooks hooks{
      [&board, owners](const Snapshot* since) { return RunState::take(board, owners, since); },
      [&board, owners](const RunSnapshot& s) { RunState::restore(board, owners, s); },
      [&serial](std::function<void(const HostInput&)> taken, std::function<void()> replay) {
        serial.record(std::move(taken), std::move(replay));
      },
      [&serial](bool on) { serial.setLive(on); },
      [&serial](const HostInput& input) { serial.feed(input); }};
  return gdb::History{std::move(hooks), memory};
}

// The run, stopping at each --save-state instant to save. A save that
// fails (save returns false) ends the run there.
Stop runSavingStates(Board& board, RunLimits limits, std::vector<std::pair<Time, std::string>> saves,
                     const std::function<bool(const std::string&)>& save) {
  std::stable_sort(saves.begin(), saves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint64_t start = board.instructionsRetired();
  const auto remaining = [&] {
    const std::uint64_t done = board.instructionsRetired() - start;
    return limits.instructions == ~std::uint64_t{0} ? limits.instructions : limits.instructions - done;
  };
  for (const auto& [at, path] : saves) {
    if (at > limits.until) break;
    RunLimits part = limits;
    part.until = at;
    part.instructions = remaining();
    if (board.now() < at) {
      const Stop stop = board.run(part);
      if (stop.reason != StopReason::TimeLimit) return stop;
    }
    if (!save(path)) return Stop{StopReason::Interrupted, "a state file could not be written", board.cpu().pc(),
                                      board.instructionsRetired(), board.now()};
  }
  limits.instructions = remaining();
  return board.run(limits);
}

int runProgram(int argc, char** argv) {
  CLI::App app{"Runs a firmware image on an emulated S3C2440 board (ARM920T).\n"
               "UART0 is the console: its bytes go to standard output as the board sends them."};
  std::string imagePath, tracePath, vcdPath, wavPath, instructionTracePath;
  Time until = kNever;
  std::uint64_t instructions = ~std::uint64_t{0};
  ImageOptions imageOptions;
  bool fast = false, exitOnHalt = false, noPollSkip = false, raw = false, semihosting = false, quiet = false,
       rawKeys = false;
  bool gdbWait = false, gdbDefault = false;
  std::uint64_t reverseMemory = gdb::Timeline::kDefaultMemory;
  std::optional<std::uint16_t> gdbPort;
  std::array<PortSpec, Uart::kChannels> ports{PortSpec{PortSpec::Stdio, {}}, PortSpec{}, PortSpec{}};
  InputScript script;
  std::string scriptPath;
  std::uint64_t fin = ClockPower::kDefaultFinHz;
  LinuxBootOptions linuxOptions;
  app.formatter(std::make_shared<PlainHelp>());
  app.set_version_flag("--version", versionText());
  // An option given twice takes its last value, as QEMU's do; the
  // repeatable ones below say so themselves.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::vector<std::pair<Time, std::string>> saveStates;
  std::string loadStatePath;
  // A value the board cannot use ends parsing with the parser's message.
  const auto parsed = [](const char* option, auto result) {
    if (!result.ok()) throw CLI::ValidationError(option, result.error());
    return result.value();
  };
  auto* imageOption = app.add_option("IMAGE", imagePath,
                                     "firmware image: an ELF executable (32-bit ARM), or raw bytes when the file is "
                                     "not ELF or with --raw (not with --kernel)");
  app.add_option_function<std::string>(
      "--seconds", [&](const std::string& s) { until = parsed("--seconds", parseSeconds(s)); },
      "stop after this many seconds of board time (at most about 213 days)")
      ->type_name("S");
  app.add_option_function<std::string>(
         "--instructions",
         [&](const std::string& s) { instructions = parsed("--instructions", parseInstructions(s)); },
         "stop after retiring N instructions (0: stop at the image's first instruction)")
      ->type_name("N");
  app.add_flag("--raw", raw, "load IMAGE as raw bytes even if it is an ELF file");
  app.add_option_function<std::string>(
      "--load-address",
      [&](const std::string& s) { imageOptions.loadAddress = parsed("--load-address", parseAddress(s)); },
      "where a raw image is placed (default 0, NOR flash: boot from reset; elsewhere, e.g. 0x30000000 in SDRAM, "
      "it is started as a boot loader would)")
      ->type_name("ADDR");
  app.add_option_function<std::string>(
      "--entry", [&](const std::string& s) { imageOptions.entry = parsed("--entry", parseAddress(s)); },
      "where a raw image starts (default its load address)")
      ->type_name("ADDR");
  app.add_flag("--fast", fast, "run as fast as possible (default: board time follows the wall clock)");
  app.add_option("--trace", tracePath, "write every peripheral access to this file")->type_name("FILE");
  app.add_option("--vcd", vcdPath, "write GPB1, GPF4-GPF7, the IRQ line and the core's mode as a VCD file")
      ->type_name("FILE");
  app.add_option("--wav", wavPath, "write the buzzer pin (GPB1) as sound: WAV, 44.1 kHz, mono, 16-bit")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--fin", [&](const std::string& s) { fin = parsed("--fin", parseFrequency(s)); },
         "crystal frequency, 1 MHz to 100 MHz (default 12MHz): 16.9344MHz, 12000000")
      ->type_name("HZ");
  app.add_flag("--quiet", quiet, "print no summary at the end, for scripted runs (errors still print)");
  app.add_flag("--exit-on-halt", exitOnHalt, "stop with an error when the core halts for good");
  app.add_flag("--no-poll-skip", noPollSkip, "run poll loops and interrupt storms instruction by instruction");
  // Debugging.
  app.add_option("--trace-instructions", instructionTracePath,
                 "write every executed instruction (board time, address, symbol+offset, disassembly) to this "
                 "file; the core then runs instruction by instruction")
      ->type_name("FILE")
      ->group("Debugging");
  auto* gdbOption = app.add_option(
                           "--gdb", gdbPort,
                           "serve gdb's remote protocol on 127.0.0.1:PORT (this machine only, never other "
                           "interfaces); 0 takes a free port, printed on standard error. The board stops while gdb "
                           "has it; after a detach or a disconnect it runs on and the next client can attach (one "
                           "client at a time). gdb reads peripheral registers without side effects (URXH keeps its "
                           "byte); a gdb write to a register is a bus write. gdb's kill ends the emulation")
                        ->type_name("PORT")
                        ->group("Debugging");
  app.add_flag("--gdb-wait", gdbWait, "with --gdb: hold the core at reset until gdb connects and continues")
      ->group("Debugging");
  auto* reverseOption = app.add_option_function<std::string>(
         "--reverse-memory", [&](const std::string& s) { reverseMemory = parsed("--reverse-memory", parseMemorySize(s)); },
         fmt::format("with --gdb: the memory reverse execution's history may hold (default {}M; K, M, G; 0 turns "
                     "reverse execution off). While gdb has the board a snapshot is taken every {} instructions run "
                     "and at stops; the oldest go first beyond this",
                     gdb::Timeline::kDefaultMemory >> 20, gdb::Timeline::kInterval))
      ->type_name("SIZE")
      ->group("Debugging");
  app.add_flag("-s", gdbDefault, "as --gdb 1234 (QEMU's -s)")->excludes(gdbOption)->group("Debugging");
  app.add_flag("-S", gdbWait, "as --gdb-wait (QEMU's -S)")->group("Debugging");
  // Input, serial ports and semihosting.
  for (int n = 0; n < Uart::kChannels; ++n) {
    const std::string option = fmt::format("--uart{}", n);
    app.add_option_function<std::string>(
           option, [&, n, option](const std::string& s) { ports[n] = parsed(option.c_str(), parsePortSpec(s)); },
           fmt::format("where UART{}'s wire goes: stdio (standard input and output), pty (a pseudo-terminal, its "
                       "path printed at start; pty,wait holds the board until a client opens it), file:PATH "
                       "(output only) or none (default: {})",
                       n, n == 0 ? "stdio" : "none"))
        ->type_name("PORT")
        ->group("Input and serial ports");
  }
  // Each of these may be given any number of times, every value kept in order.
  const auto scripted = [&](const char* option, auto add) {
    return [&, option, add](const std::vector<std::string>& values) {
      for (const std::string& s : values) {
        try {
          (script.*add)(s);
        } catch (const std::invalid_argument& e) {
          throw CLI::ValidationError(option, e.what());
        }
      }
    };
  };
  const auto repeatable = [](CLI::Option* option) {
    return option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  repeatable(app.add_option_function<std::vector<std::string>>("--input", scripted("--input", &InputScript::addInput),
                                       "type TEXT on UART0 at board time TIME, e.g. 2.5s:'42\\r' (escapes as in "
                                       "a script); repeatable")
      ->type_name("TIME:TEXT"))
      ->group("Input and serial ports");
  repeatable(app.add_option_function<std::vector<std::string>>("--press", scripted("--press", &InputScript::addPress),
                                       "hold a button on PIN (pulled low) from START to END, e.g. EINT0:3.0s-3.1s; "
                                       "repeatable")
      ->type_name("PIN:START-END"))
      ->group("Input and serial ports");
  repeatable(app.add_option_function<std::vector<std::string>>("--stop-on-line",
                                                               scripted("--stop-on-line", &InputScript::addStopOnLine),
                                       "stop once UART0 sends a line containing TEXT (exit status 5 if the run ends "
                                       "without it)")
      ->type_name("TEXT"))
      ->group("Input and serial ports");
  app.add_option("--script", scriptPath,
                 "input and stop conditions at board times, one per line: 'TIME type [uartN] \"TEXT\"', 'TIME press "
                 "PIN', 'TIME release PIN', 'TIME stop', 'stop-on-line [uartN] \"TEXT\"' (see README)")
      ->type_name("FILE")
      ->group("Input and serial ports");
  app.add_flag("--raw-keys", rawKeys,
               "send keys typed on the terminal as it sends them: Backspace as DEL (127), not as BS (8)")
      ->group("Input and serial ports");
  app.add_flag("--semihosting", semihosting,
               "serve ARM semihosting calls (SWI 0x123456, Thumb SWI 0xAB): console output, SYS_READC from "
               "standard input, SYS_CLOCK/SYS_TIME from board time, SYS_EXIT's status as the exit status")
      ->group("Input and serial ports");
  // State files.
  app.add_option_function<std::vector<std::string>>(
         "--save-state",
         [&](const std::vector<std::string>& values) {
           for (const std::string& s : values) {
             const std::size_t colon = s.find(':');
             if (colon == std::string::npos || colon + 1 == s.size())
               throw CLI::ValidationError("--save-state", fmt::format("'{}' is not TIME:FILE, e.g. 30s:booted.state", s));
             try {
               saveStates.emplace_back(parseInstant(s.substr(0, colon)), s.substr(colon + 1));
             } catch (const std::invalid_argument& e) {
               throw CLI::ValidationError("--save-state", e.what());
             }
           }
         },
         "save the whole board to FILE at the first instruction boundary at or after board time TIME (zstd-"
         "compressed; replaced whole, never left half-written); repeatable")
      ->type_name("TIME:FILE")
      ->allow_extra_args(false)
      ->group("State files");
  app.add_option("--load-state", loadStatePath,
                 "start from a state FILE saved by this build of the emulator instead of from reset; IMAGE (or "
                 "--kernel) may be omitted, and when given must be the one the state was saved with. Give the "
                 "same --input, --script and --uartN options as the run that saved it; --seconds is board time, "
                 "counted from 0 as in that run")
      ->type_name("FILE")
      ->group("State files");
  // Linux, as QEMU's -kernel, -initrd, -append.
  auto* kernelOption =
      app.add_option("--kernel", linuxOptions.kernelPath,
                     "boot this Linux kernel (zImage or Image) as a boot loader would: placed at 0x30008000, "
                     "ATAGs at 0x30000100, FCLK 405 MHz, UART0 at 115200 8N1, r1 the machine number; a reboot "
                     "starts it again, and its power-off (the core halted after 'reboot: System halted') ends the "
                     "run with status 0")
          ->type_name("FILE")
          ->excludes(imageOption)
          ->group("Linux");
  app.add_option("--initrd", linuxOptions.initrdPath, "with --kernel: an initramfs or initrd, placed at 0x32000000")
      ->type_name("FILE")
      ->needs(kernelOption)
      ->group("Linux");
  app.add_option("--append", linuxOptions.commandLine,
                 fmt::format("with --kernel: the kernel's command line (default '{}')",
                             LinuxBoot::kDefaultCommandLine))
      ->type_name("ARGS")
      ->needs(kernelOption)
      ->group("Linux");
  app.add_option_function<std::string>(
         "--machine",
         [&](const std::string& s) { linuxOptions.machine = parsed("--machine", parseNumber(s)); },
         fmt::format("with --kernel: the machine type number in r1 (default {}, the Nexcoder 2440)",
                     LinuxBoot::kDefaultMachine))
      ->type_name("N")
      ->needs(kernelOption)
      ->group("Linux");
  app.footer("Keys typed on a terminal go to UART0; Ctrl-A x ends the run (Ctrl-A Ctrl-A types Ctrl-A), as does "
             "Ctrl-C.\n"
             "Exit status: 0 normal stop, 1 bad command line or image, 2 the board cannot do what the guest did, "
             "3 halted with --exit-on-halt (or a --kernel that halts without its power-off line), 4 an output "
             "could not be written, 5 --stop-on-line's line never came; "
             "with --semihosting, the status the guest exits with.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    say("s3c2440-sim: error: {}\n", unknownArgumentMessage(app, app.remaining().front()));
    return 1;
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;  // --help is 0; every bad command line is 1, as documented
  }
  {
    std::vector<std::pair<std::string, std::string>> outputs{
        {"--trace", tracePath}, {"--vcd", vcdPath}, {"--wav", wavPath}, {"--trace-instructions", instructionTracePath}};
    for (int n = 0; n < Uart::kChannels; ++n)
      if (ports[n].kind == PortSpec::File) outputs.emplace_back(fmt::format("--uart{}", n), ports[n].path);
    if (const std::string problem = fileOptionProblem(
            app, outputs, {imagePath, scriptPath, linuxOptions.kernelPath, linuxOptions.initrdPath}); !problem.empty()) {
      say("s3c2440-sim: error: {}\n", problem);
      return 1;
    }
  }
  const bool bootLinux = !linuxOptions.kernelPath.empty();
  std::optional<StateFile> loadedState;
  if (!loadStatePath.empty()) {
    try {
      loadedState = StateFile::read(loadStatePath, emulatorBuildId());
      const std::optional<std::uint64_t> hash = imageHash(imagePath, linuxOptions);
      if (hash && *hash != loadedState->imageHash)
        throw StateFileError(fmt::format("{}: state file of another image than {}", loadStatePath,
                                         bootLinux ? linuxOptions.kernelPath : imagePath));
    } catch (const std::exception& e) {
      say("s3c2440-sim: error: {}\n", e.what());
      return 1;
    }
  }
  if (!saveStates.empty() && gdbPort) {
    say("s3c2440-sim: error: --save-state runs without --gdb (gdb's monitor save FILE saves from there)\n");
    return 1;
  }
  if (!bootLinux && imagePath.empty() && !loadedState) {
    say("s3c2440-sim: error: no IMAGE to run (or --kernel FILE to boot Linux); see --help\n");
    return 1;
  }
  if (!bootLinux && !raw && looksLikeText(imagePath)) {
    say("s3c2440-sim: error: '{}' looks like text, not a firmware image (an ELF file or raw code); --raw loads it "
        "all the same\n", imagePath);
    return 1;
  }
  if (raw) imageOptions.format = ImageFormat::Raw;
  if (gdbDefault) gdbPort = 1234;
  if (gdbWait && !gdbPort) {
    say("s3c2440-sim: error: --gdb-wait needs --gdb PORT (or -s) to wait for\n");
    return 1;
  }
  if (reverseOption->count() && !gdbPort) {
    say("s3c2440-sim: error: --reverse-memory is for a run under gdb: it needs --gdb PORT (or -s)\n");
    return 1;
  }

  try {
    const std::unique_ptr<Board, BoardLeftToTheSystem> owned(new Board(BoardOptions{fin, !noPollSkip}));
    Board& board = *owned;
    std::optional<KernelHaltWatch> powerOff;
    if (bootLinux) {
      board.load(LinuxBoot::load(linuxOptions));
      powerOff.emplace(board.uart(0));
    } else if (!imagePath.empty()) {
      board.load(loadImage(imagePath, imageOptions));
    }
    std::optional<RunState> loadedRun;
    if (loadedState) {
      loadedRun.emplace(board, loadedState->snapshot);
      loadedRun->restoreBoard(board);
    }
    board.diagnostics().setFailureHandler([&board] { board.requestStop(); });

    // Every output stops the run at its first failed write; the status says so at the end.
    const auto stopOnFailure = [&board](auto& output) { output.setFailureHandler([&board] { board.requestStop(); }); };
    OutputFile console("standard output", stdout);
    stopOnFailure(console);
    std::unique_ptr<OutputFile> trace;
    if (!tracePath.empty()) {
      trace = std::make_unique<OutputFile>("trace", tracePath);
      stopOnFailure(*trace);
      board.accessLog().setSink([&trace, &board](const std::string& line) {
        if (board.replay().fresh()) trace->write(line);
      });
    }
    std::unique_ptr<VcdWriter> vcd;
    std::unique_ptr<WavWriter> wav;
    BoardRecorders recorders(board);
    if (!vcdPath.empty()) {
      vcd = std::make_unique<VcdWriter>(vcdPath);
      stopOnFailure(*vcd);
      recorders.signals(*vcd);
    }
    if (!wavPath.empty()) {
      wav = std::make_unique<WavWriter>(wavPath, board.gpio().pin('B', 1));
      stopOnFailure(*wav);
      recorders.buzzer(*wav);
    }
    std::unique_ptr<OutputFile> instructionFile;
    std::unique_ptr<InstructionTrace> instructionTrace;
    if (!instructionTracePath.empty()) {
      instructionFile = std::make_unique<OutputFile>("instruction trace", instructionTracePath);
      stopOnFailure(*instructionFile);
      instructionTrace = std::make_unique<InstructionTrace>(board, *instructionFile);
    }
    dumpRegistersOnAborts(board, stderr);
    BuzzerMonitor buzzer(board.gpio());

    if (!scriptPath.empty()) script.parseFile(scriptPath);
    BoardPorts serial(board, ports, console, !fast);
    for (int n = 0; n < Uart::kChannels; ++n)
      if (OutputFile* file = serial.port(n)->file()) stopOnFailure(*file);
    ScriptRunner scriptRunner(board, script, serial.feeds());
    std::unique_ptr<Semihosting> semihost;
    if (semihosting) {
      HostPort* in = serial.stdioPort();
      semihost = std::make_unique<Semihosting>(
          board, Semihosting::Console{[&console, &board, fast](std::string_view text) {
                                        if (!board.replay().fresh()) return;
                                        console.write(text);
                                        if (!fast) console.flush();
                                      },
                                      [in, &board] {
                                        return in ? in->takeOne([&board] { return board.executor().stopRequested(); })
                                                  : -1;
                                      }});
      board.executor().setSwiHandler(
          [&semihost](std::uint32_t back, bool thumb) { return semihost->handle(back, thumb); });
    }
    if (HostPort* keys = serial.stdioPort(); keys && rawKeys) keys->setDeleteAsBackspace(false);
    const RunOwners owners{serial.feeds(), scriptRunner, powerOff ? &*powerOff : nullptr, buzzer, recorders};
    if (loadedRun) loadedRun->restoreOwners(board, owners);
    serial.startInput(semihosting);

    RunLimits limits;
    limits.until = std::min(until, scriptRunner.stopTime());
    limits.instructions = instructions;
    limits.paced = !fast;
    // A kernel's power-off halts the core for good: that ends the run.
    limits.exitOnHalt = exitOnHalt || bootLinux;

    // The run's image, for the state files it writes and reads.
    const std::uint64_t runImage = loadedState && imagePath.empty() && !bootLinux
                                       ? loadedState->imageHash
                                       : imageHash(imagePath, linuxOptions).value_or(0);
    const auto saveState = [&](const std::string& path) {
      StateFile{emulatorBuildId(), runImage, RunState::save(board, owners)}.write(path);
    };
    const auto loadState = [&](const std::string& path) {
      const StateFile file = StateFile::read(path, emulatorBuildId());
      if (file.imageHash != runImage) throw StateFileError(fmt::format("{}: state file of another image", path));
      const RunState run(board, file.snapshot);
      run.restoreBoard(board);
      run.restoreOwners(board, owners);
    };

    std::unique_ptr<gdb::GdbRun> gdbRun;
    if (gdbPort)
      gdbRun = std::make_unique<gdb::GdbRun>(
          board, limits,
          gdb::GdbOptions{*gdbPort, gdbWait, {saveState, loadState}, reverseHistory(board, owners, serial, reverseMemory)});

    runningBoard = &board;
    runningGdb = gdbRun.get();
    catchEndingSignals();
    const auto start = std::chrono::steady_clock::now();
    std::optional<RunWatchdog> watchdog(std::in_place, board.executor(), stderr);
    std::string saveFailure;
    std::size_t saved = 0;
    std::stable_sort(saveStates.begin(), saveStates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Stop result = gdbRun ? gdbRun->run() : runSavingStates(board, limits, saveStates, [&](const std::string& path) {
      try {
        saveState(path);
        ++saved;
        return true;
      } catch (const std::exception& e) {
        saveFailure = e.what();
        return false;
      }
    });
    const bool hung = watchdog->fired();
    if (hung) result.message = watchdog->report();
    watchdog.reset();
    if (endingSignal != 0 && result.reason == StopReason::Interrupted)
      result.message = fmt::format("ended by {}", signalName(endingSignal));
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runningGdb = nullptr;
    runningBoard = nullptr;

    std::vector<std::string> lost;
    if (!saveFailure.empty()) lost.push_back(saveFailure);
    else
      for (std::size_t i = saved; i < saveStates.size(); ++i)
        lost.push_back(fmt::format("--save-state {:.6f}s: the run ended at {:.6f} s of board time, before it; {} not "
                                   "written",
                                   toSeconds(saveStates[i].first), toSeconds(board.now()), saveStates[i].second));
    const auto finish = [&lost](auto&& close) {
      try {
        close();
      } catch (const std::exception& e) {
        lost.push_back(e.what());
      }
    };
    finish([&] { console.close(); });
    for (int n = 0; n < Uart::kChannels; ++n)
      if (OutputFile* file = serial.port(n)->file()) finish([file] { file->close(); });
    if (trace) finish([&] { trace->close(); });
    if (instructionFile) finish([&] { instructionTrace.reset(); instructionFile->close(); });
    if (vcd) finish([&] { vcd->close(board.now()); });
    if (wav) finish([&] { wav->close(board.now()); });
    board.diagnostics().flush();
    RunEnd end;
    end.quitTyped = serial.quitTyped();
    if (semihost) end.guestExit = semihost->exitStatus();
    end.lineSeen = scriptRunner.lineSeen();
    end.gdbKilled = gdbRun && gdbRun->killed();
    end.outputFailed = !lost.empty();
    end.seconds = until;
    end.scriptStop = scriptRunner.stopTime();
    end.instructions = instructions;
    if (!quiet) printSummary(board, result, stopCause(result, end), host, buzzer);
    const bool poweredOff = powerOff && result.reason == StopReason::Halted && powerOff->announced();
    if (result.reason == StopReason::Fault || (result.reason == StopReason::Halted && !poweredOff && !quiet))
      std::fputs(registerDump(board).c_str(), stderr);
    if (result.reason == StopReason::Fault || hung) say("s3c2440-sim: error: {}\n", result.message);
    for (const auto& message : lost) say("s3c2440-sim: error: {}\n", message);
    if (endingSignal != 0) return 128 + endingSignal;
    if (hung) return RunWatchdog::kExitStatus;
    if (!lost.empty()) return 4;
    if (semihost && semihost->exitStatus()) return *semihost->exitStatus();
    if (scriptRunner.watching() && !scriptRunner.lineSeen()) {
      say("s3c2440-sim: the run ended before the line awaited by --stop-on-line\n");
      return 5;
    }
    if (poweredOff) {
      say("s3c2440-sim: the kernel powered the board off ({})\n", *powerOff->announced());
      return 0;
    }
    switch (result.reason) {
      case StopReason::Fault: return 2;
      case StopReason::Halted: return exitOnHalt || bootLinux ? 3 : 0;
      default: return 0;
    }
  } catch (const std::exception& e) {
    say("s3c2440-sim: error: {}\n", e.what());
    return 1;
  }
}

int main(int argc, char** argv) {
  holdClosedStandardStreams();
  int status;
  try {
    status = runProgram(argc, argv);
  } catch (const std::exception&) {
    status = 4;  // only a failed write of a message gets here: nothing more can be said
  }
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) return status == 0 ? 4 : status;
  return status;
}
