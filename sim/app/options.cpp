/*
 * Turns argv into an Options in two steps. parseCommandLine() registers the options with CLI11,
 * whose callbacks convert each text while app.parse() runs, and then checks the file options
 * against the file system. checkOptions() judges combinations and also completes the values, such
 * as the port behind -s and the raw format, so it must run before those are used. Both return an
 * exit status when the program should end, and nothing when it should go on.
 */
#include "app/options.h"

#include "io/gdb/timeline.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicorn/unicorn.h>

#include <memory>

#include "app/messages.h"
#include "io/option_table.h"
#include "io/units.h"
#include "web/page_input.h"

namespace s3c2440 {
namespace {

// Each number is shifted down and masked to its byte: 0x02010300 prints as 2.1.3. The last byte,
// extra, is not shown.
std::string versionText() {
  const unsigned unicorn = uc_version(nullptr, nullptr);  // major, minor, patch, extra: a byte each
  return fmt::format("s3c2440-sim {} (S3C2440 board, ARM920T core on Unicorn {}.{}.{})", S3C2440_SIM_VERSION,
                     unicorn >> 24, (unicorn >> 16) & 0xFF, (unicorn >> 8) & 0xFF);
}

// The button names come from web::kButtons, so the help follows that table. The first name gets no
// comma before it.
std::string webHelp() {
  std::string buttons;
  for (const web::Button& b : web::kButtons) buttons += fmt::format("{}{}", buttons.empty() ? "" : ", ", b.name);
  return fmt::format("serve the board's page on http://127.0.0.1:PORT/ (this machine only, never other interfaces); "
                     "0 takes a free port, printed on standard error. Open it in a browser: the LEDs (GPF4-GPF7), "
                     "the buttons {} (held while the mouse is down, as --press holds them), the console (UART0), "
                     "the buzzer with its sound, the RTC, clocks, a logic trace of the pins and the IRQ line, "
                     "and pause, step, reset and the speed",
                     buttons);
}

// A file option given an empty value (`--trace ''`) would otherwise read as
// the option left out; an output that is an input (the image, the script)
// would be truncated before the run reads it. Both are refused before any
// file is opened. What is wrong, or nothing.
std::string fileOptionProblem(const CLI::App& app, const std::vector<std::pair<std::string, std::string>>& outputs,
                              const std::vector<std::string>& inputs) {
  // --gdb and --web are in the list because their values are optional numbers, where an empty text
  // would also pass for no value. A new option that must not be empty has to be added here by
  // name.
  for (const char* option :
       {"--trace", "--vcd", "--wav", "--trace-instructions", "--script", "--gdb", "--web", "--kernel", "--initrd"}) {
    // The lookup gives null for a name that is not registered, so a name in the list without an
    // option is passed over, not an error.
    const CLI::Option* o = app.get_option_no_throw(option);
    if (!o || o->count() == 0) continue;
    // results() holds the texts as typed, before TakeLast picks one, so `--trace '' --trace a.txt`
    // is refused as well.
    for (const std::string& value : o->results())
      if (value.empty())
        return fmt::format("{}: an empty {}", option,
                           std::string(option) == "--gdb" || std::string(option) == "--web" ? "port" : "path");
  }
  // An output that was not asked for has an empty path, and one that does not exist yet cannot be
  // an input; both are passed over.
  for (const auto& [option, path] : outputs) {
    struct stat out {};
    if (path.empty() || ::stat(path.c_str(), &out) != 0) continue;
    if (S_ISDIR(out.st_mode)) return fmt::format("{} {}: a directory, not a file to write", option, path);
    // Files are compared by device and inode, not by path, so fw.bin, ./fw.bin and a link to it
    // all count as the same file. Only a regular file can be destroyed by writing, so /dev/null
    // may be input and output at once.
    for (const std::string& input : inputs) {
      struct stat in {};
      if (!input.empty() && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino &&
          S_ISREG(out.st_mode))
        return fmt::format("{} {}: that is the input {}; writing it would destroy it", option, path, input);
    }
  }
  return {};
}

}  // namespace

// The callbacks hold references to `o` and to the local helpers. They run inside app.parse()
// below, while all of these still exist; the app must not outlive this function. A value is stored
// as soon as its callback accepts it, so after a refusal `o` may be partly filled and is not to be
// used.
std::optional<int> parseCommandLine(int argc, char** argv, Options& o) {
  CLI::App app{"Runs a firmware image on an emulated S3C2440 board (ARM920T).\n"
               "UART0 is the console: its bytes go to standard output as the board sends them."};
  app.formatter(std::make_shared<PlainHelp>());
  app.set_version_flag("--version", versionText());
  // An option given twice takes its last value, as QEMU's do; the
  // repeatable ones below say so themselves.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // A value the board cannot use ends parsing with the parser's message.
  const auto parsed = [](const char* option, auto result) {
    // ValidationError is a CLI::ParseError, so the catch at the end prints it with the option's
    // name and returns 1. Another exception type would pass that catch by.
    if (!result.ok()) throw CLI::ValidationError(option, result.error());
    return result.value();
  };
  // Not marked as required, because --kernel or a loaded state can stand in for it; checkOptions()
  // decides that. The pointer is kept for --kernel, which excludes it.
  auto* imageOption = app.add_option("IMAGE", o.imagePath,
                                     "firmware image: an ELF executable (32-bit ARM), or raw bytes when the file is "
                                     "not ELF or with --raw (not with --kernel)");
  // A parsed time is neither 0 nor kNever, which the input fuzzer checks, so kNever in `until` can
  // only mean that no limit was given.
  app.add_option_function<std::string>(
      "--seconds", [&](const std::string& s) { o.until = parsed("--seconds", parseSeconds(s)); },
      "stop after this many seconds of board time (at most about 213 days)")
      ->type_name("S");
  // Left out, the limit stays at the largest 64-bit number, which ProgramRun::runOnce() takes as
  // no limit. 0 is a real limit, not a way to turn it off.
  app.add_option_function<std::string>(
         "--instructions",
         [&](const std::string& s) { o.instructions = parsed("--instructions", parseInstructions(s)); },
         "stop after retiring N instructions (0: stop at the image's first instruction)")
      ->type_name("N");
  app.add_flag("--raw", o.raw, "load IMAGE as raw bytes even if it is an ELF file");
  // An address that parseAddress() accepts is a multiple of 4, as the input fuzzer checks; --entry
  // uses the same parser.
  app.add_option_function<std::string>(
      "--load-address",
      [&](const std::string& s) { o.imageOptions.loadAddress = parsed("--load-address", parseAddress(s)); },
      "where a raw image is placed (default 0, NOR flash: boot from reset; elsewhere, e.g. 0x30000000 in SDRAM, "
      "it is started as a boot loader would)")
      ->type_name("ADDR");
  app.add_option_function<std::string>(
      "--entry", [&](const std::string& s) { o.imageOptions.entry = parsed("--entry", parseAddress(s)); },
      "where a raw image starts (default its load address)")
      ->type_name("ADDR");
  app.add_flag("--fast", o.fast, "run as fast as possible (default: board time follows the wall clock)");
  app.add_option("--trace", o.tracePath, "write every peripheral access to this file")->type_name("FILE");
  app.add_option("--vcd", o.vcdPath, "write GPB1, GPF4-GPF7, the IRQ line and the core's mode as a VCD file")
      ->type_name("FILE");
  app.add_option("--wav", o.wavPath, "write the buzzer pin (GPB1) as sound: WAV, 44.1 kHz, mono, 16-bit")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--fin", [&](const std::string& s) { o.fin = parsed("--fin", parseFrequency(s)); },
         "crystal frequency, 1 MHz to 100 MHz (default 12MHz): 16.9344MHz, 12000000")
      ->type_name("HZ");
  // This also leaves out the register dump after a halt in ProgramRun::report(); the dump after a
  // fault is still printed.
  app.add_flag("--quiet", o.quiet, "print no summary at the end, for scripted runs (errors still print)");
  app.add_flag("--exit-on-halt", o.exitOnHalt, "stop with an error when the core halts for good");
  app.add_flag("--no-poll-skip", o.noPollSkip, "run poll loops and interrupt storms instruction by instruction");
  // Debugging.
  app.add_option("--trace-instructions", o.instructionTracePath,
                 "write every executed instruction (board time, address, symbol+offset, disassembly) to this "
                 "file; the core then runs instruction by instruction")
      ->type_name("FILE")
      ->group("Debugging");
  // The port is an optional, so 0 (take a free port) differs from no --gdb at all. Code that asks
  // whether gdb is wanted must test that the optional is set, not its number.
  auto* gdbOption = app.add_option(
                           "--gdb", o.gdbPort,
                           "serve gdb's remote protocol on 127.0.0.1:PORT (this machine only, never other "
                           "interfaces); 0 takes a free port, printed on standard error. The board stops while gdb "
                           "has it; after a detach or a disconnect it runs on and the next client can attach (one "
                           "client at a time). gdb reads peripheral registers without side effects (URXH keeps its "
                           "byte); a gdb write to a register is a bus write. gdb's kill ends the emulation")
                        ->type_name("PORT")
                        ->group("Debugging");
  // -S below writes the same variable. An option that is not typed leaves its variable alone, so
  // neither flag undoes the other.
  app.add_flag("--gdb-wait", o.gdbWait, "with --gdb: hold the core at reset until gdb connects and continues")
      ->group("Debugging");
  // The value stays unset unless typed. That keeps 0, which turns reverse execution off, apart
  // from the default, and lets checkOptions() see that the option was given. The shift by 20 turns
  // bytes into the M of the help text: 268435456 would show as 256M.
  app.add_option_function<std::string>(
         "--reverse-memory",
         [&](const std::string& s) { o.reverseMemory = parsed("--reverse-memory", parseMemorySize(s)); },
         fmt::format("with --gdb: the memory reverse execution's history may hold (default {}M; K, M, G; 0 turns "
                     "reverse execution off). While gdb has the board a snapshot is taken every {} instructions run "
                     "and at stops; the oldest go first beyond this",
                     gdb::Timeline::kDefaultMemory >> 20, gdb::Timeline::kInterval))
      ->type_name("SIZE")
      ->group("Debugging");
  // Only sets a flag; checkOptions() turns it into port 1234. It excludes --gdb, so that it cannot
  // overwrite a port the user chose.
  app.add_flag("-s", o.gdbDefault, "as --gdb 1234 (QEMU's -s)")->excludes(gdbOption)->group("Debugging");
  app.add_flag("-S", o.gdbWait, "as --gdb-wait (QEMU's -S)")->group("Debugging");
  app.add_option("--web", o.webPort, webHelp())->type_name("PORT")->group("Debugging");
  // Input, serial o.ports and o.semihosting.
  for (int n = 0; n < Uart::kChannels; ++n) {
    // `n` and `option` are captured by value because the callback runs during parsing, when this
    // loop is long over. A port that is not named keeps its default from Options.
    const std::string option = fmt::format("--uart{}", n);
    app.add_option_function<std::string>(
           option, [&, n, option](const std::string& s) { o.ports[n] = parsed(option.c_str(), parsePortSpec(s)); },
           fmt::format("where UART{}'s wire goes: stdio (standard input and output), pty (a pseudo-terminal, its "
                       "path printed at start; pty,wait holds the board until a client opens it), file:PATH "
                       "(output only) or none (default: {})",
                       n, n == 0 ? "stdio" : "none"))
        ->type_name("PORT")
        ->group("Input and serial ports");
  }
  // Each of these may be given any number of times, every value kept in order.
  const auto scripted = [&](const char* option, auto add) {
    // Makes one callback for any InputScript method that takes a text, given as a member pointer.
    // `option` and `add` are copied, since they are parameters of the outer lambda and gone when
    // the callback runs; `o` outlives it and is held by reference.
    return [&, option, add](const std::vector<std::string>& values) {
      for (const std::string& s : values) {
        try {
          (o.script.*add)(s);
        } catch (const std::invalid_argument& e) {
          // InputScript reports bad text with std::invalid_argument, which the catches around
          // app.parse() do not handle, so it is turned into CLI11's own error here.
          throw CLI::ValidationError(option, e.what());
        }
      }
    };
  };
  const auto repeatable = [](CLI::Option* option) {
    // A vector option would otherwise take the words after its value too. With one value for each
    // use, `--input 1s:a fw.bin` leaves fw.bin to be the IMAGE. TakeAll replaces the TakeLast
    // default set above.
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
  // Only the path is kept here. ProgramRun::attachPorts() reads the file, adding its lines to what
  // --input, --press and --stop-on-line have put in the script.
  app.add_option("--script", o.scriptPath,
                 "input and stop conditions at board times, one per line: 'TIME type [uartN] \"TEXT\"', 'TIME press "
                 "PIN', 'TIME release PIN', 'TIME stop', 'stop-on-line [uartN] \"TEXT\"' (see README)")
      ->type_name("FILE")
      ->group("Input and serial ports");
  app.add_flag("--raw-keys", o.rawKeys,
               "send keys typed on the terminal as it sends them: Backspace as DEL (127), not as BS (8)")
      ->group("Input and serial ports");
  app.add_flag("--semihosting", o.semihosting,
               "serve ARM semihosting calls (SWI 0x123456, Thumb SWI 0xAB): console output, SYS_READC from "
               "standard input, SYS_CLOCK/SYS_TIME from board time, SYS_EXIT's status as the exit status")
      ->group("Input and serial ports");
  // State files.
  app.add_option_function<std::vector<std::string>>(
         "--save-state",
         [&](const std::vector<std::string>& values) {
           for (const std::string& s : values) {
             // The split is at the first colon, so FILE may contain more of them: 30s:a:b.state
             // saves to a:b.state at 30 s. An empty FILE is refused here, while TIME is left to
             // parseInstant().
             const std::size_t colon = s.find(':');
             if (colon == std::string::npos || colon + 1 == s.size())
               throw CLI::ValidationError("--save-state", fmt::format("'{}' is not TIME:FILE, e.g. 30s:booted.state", s));
             try {
               o.saveStates.emplace_back(parseInstant(s.substr(0, colon)), s.substr(colon + 1));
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
  app.add_option("--load-state", o.loadStatePath,
                 "start from a state FILE saved by this build of the emulator instead of from reset; IMAGE (or "
                 "--kernel) may be omitted, and when given must be the one the state was saved with. Give the "
                 "same --input, --script and --uartN options as the run that saved it; --seconds is board time, "
                 "counted from 0 as in that run")
      ->type_name("FILE")
      ->group("State files");
  // Linux, as QEMU's -kernel, -initrd, -append.
  auto* kernelOption =
      app.add_option("--kernel", o.linuxOptions.kernelPath,
                     "boot this Linux kernel (zImage or Image) as a boot loader would: placed at 0x30008000, "
                     "ATAGs at 0x30000100, FCLK 405 MHz, UART0 at 115200 8N1, r1 the machine number; a reboot "
                     "starts it again, and its power-off (the core halted after 'reboot: System halted') ends the "
                     "run with status 0")
          ->type_name("FILE")
          ->excludes(imageOption)
          ->group("Linux");
  // needs() makes parsing fail when --kernel is absent, so checkOptions() has no test for these
  // Linux options.
  app.add_option("--initrd", o.linuxOptions.initrdPath, "with --kernel: an initramfs or initrd, placed at 0x32000000")
      ->type_name("FILE")
      ->needs(kernelOption)
      ->group("Linux");
  app.add_option("--append", o.linuxOptions.commandLine,
                 fmt::format("with --kernel: the kernel's command line (default '{}')",
                             LinuxBoot::kDefaultCommandLine))
      ->type_name("ARGS")
      ->needs(kernelOption)
      ->group("Linux");
  app.add_option_function<std::string>(
         "--machine",
         [&](const std::string& s) { o.linuxOptions.machine = parsed("--machine", parseNumber(s)); },
         fmt::format("with --kernel: the machine type number in r1 (default {}, the Nexcoder 2440)",
                     LinuxBoot::kDefaultMachine))
      ->type_name("N")
      ->needs(kernelOption)
      ->group("Linux");
  // Statuses 2 to 5 are returned by ProgramRun::report(), and 1 by the functions of this file. A
  // change to either belongs in this text too.
  app.footer("Keys typed on a terminal go to UART0; Ctrl-A x ends the run (Ctrl-A Ctrl-A types Ctrl-A), as does "
             "Ctrl-C.\n"
             "Exit status: 0 normal stop, 1 bad command line or image, 2 the board cannot do what the guest did, "
             "3 halted with --exit-on-halt (or a --kernel that halts without its power-off line), 4 an output "
             "could not be written, 5 --stop-on-line's line never came; "
             "with --semihosting, the status the guest exits with.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // ExtrasError is itself a ParseError, so its catch has to come first. It is thrown only when
    // arguments were left over, so remaining() has a first element.
    say("s3c2440-sim: error: {}\n", unknownArgumentMessage(app, app.remaining().front()));
    return 1;
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive as exceptions. app.exit() prints their text, or the error's
    // message, and returns CLI11's own code, of which only zero or not zero is kept.
    return app.exit(e) == 0 ? 0 : 1;  // --help is 0; every bad command line is 1, as documented
  }
  {
    // Built after parsing, when the paths are known. These pairs carry the option's name along
    // with the path so that a refusal can say which option to change.
    std::vector<std::pair<std::string, std::string>> outputs{
        {"--trace", o.tracePath}, {"--vcd", o.vcdPath}, {"--wav", o.wavPath}, {"--trace-instructions", o.instructionTracePath}};
    // Only a file: port names a file that is written; stdio, pty and none have nothing to compare.
    for (int n = 0; n < Uart::kChannels; ++n)
      if (o.ports[n].kind == PortSpec::File) outputs.emplace_back(fmt::format("--uart{}", n), o.ports[n].path);
    if (const std::string problem = fileOptionProblem(
            app, outputs, {o.imagePath, o.scriptPath, o.linuxOptions.kernelPath, o.linuxOptions.initrdPath}); !problem.empty()) {
      say("s3c2440-sim: error: {}\n", problem);
      return 1;
    }
  }
  return std::nullopt;
}

// The order matters: -s becomes a port before the tests of --gdb-wait and --reverse-memory, so `-s
// -S` passes. Errors are said here, and the caller only has to return the status.
std::optional<int> checkOptions(Options& o, bool stateLoaded) {
  if (!o.saveStates.empty() && o.gdbPort) {
    say("s3c2440-sim: error: --save-state runs without --gdb (gdb's monitor save FILE saves from there)\n");
    return 1;
  }
  // A loaded state brings the board's contents with it, so it may run without an image.
  if (!o.bootLinux() && o.imagePath.empty() && !stateLoaded) {
    say("s3c2440-sim: error: no IMAGE to run (or --kernel FILE to boot Linux); see --help\n");
    return 1;
  }
  // A file that is not ELF is taken as raw code, so a source file or script named by mistake would
  // be executed. --raw is the user's word that the text is meant.
  if (!o.bootLinux() && !o.raw && looksLikeText(o.imagePath)) {
    say("s3c2440-sim: error: '{}' looks like text, not a firmware image (an ELF file or raw code); --raw loads it "
        "all the same\n", o.imagePath);
    return 1;
  }
  // Replaces the choice by content, so that even an ELF file is loaded as plain bytes.
  if (o.raw) o.imageOptions.format = ImageFormat::Raw;
  if (o.gdbDefault) o.gdbPort = 1234;
  if (o.gdbWait && !o.gdbPort) {
    say("s3c2440-sim: error: --gdb-wait needs --gdb PORT (or -s) to wait for\n");
    return 1;
  }
  // Tests whether the option was given, not its value: `--reverse-memory 0` without gdb is refused
  // too.
  if (o.reverseMemory && !o.gdbPort) {
    say("s3c2440-sim: error: --reverse-memory is for a run under gdb: it needs --gdb PORT (or -s)\n");
    return 1;
  }
  return std::nullopt;
}

}  // namespace s3c2440
