// The emulator program as a user meets it: exit statuses, values it refuses,
// images it runs and outputs that cannot be written.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/elf_image.h"
#include "sim_process.h"

namespace s3c2440::cli {
namespace {

// Writes an address with its 0x prefix, the form the command line takes: 805306368 becomes
// 0x30000000.
std::string hex(std::uint32_t v) { return fmt::format("{:#x}", v); }

struct BadCommandLine {
  std::vector<std::string> args;
  const char* message;  // a fragment of standard error
};

// Every refused command line exits 1 and quotes what it refused.
TEST(CommandLineTest, BadCommandLinesExitOneWithTheOffendingValue) {
  const std::string image = firmware("rtc_alarm.elf");
  // Several values sit just past a limit: 18443145 is one second more than the most allowed, and
  // 0x100000000 is 2^32, one past the last 32-bit address. 1e400 is beyond the range of a double,
  // whose largest value is about 1.8e308. A near miss such as --fats must bring a suggestion,
  // while --colour must get the plain message without one.
  const BadCommandLine cases[] = {
      {{"--bogus", image}, "--bogus"},
      {{}, "no IMAGE to run (or --kernel FILE to boot Linux)"},
      {{"--fin", "5", image}, "--fin"},
      {{"--seconds", "1.9e7", image}, "'1.9e7'"},
      {{"--seconds", "18443145", image}, "at most 18443144 s"},
      {{"--seconds", "1e400", image}, "'1e400'"},
      {{"--seconds", "inf", image}, "'inf'"},
      {{"--seconds", "nan", image}, "'nan' is not a number of seconds board time can run: it is not a number"},
      {{"--seconds", "-1", image}, "'-1' is not a number of seconds board time can run: it must be positive"},
      {{"--seconds", "0", image}, "'0'"},
      {{"--seconds", "2s", image}, "'2s'"},
      {{"--instructions", "-1", image}, "'-1' is not a number of instructions"},
      {{"--load-address", "0x30000002", firmware("rtc_alarm.bin")}, "'0x30000002' is not a load address"},
      {{"--load-address", "0x100000000", firmware("rtc_alarm.bin")}, "beyond the 32-bit address space"},
      {{"--load-address", "0x30000000", image}, "--load-address and --entry are for raw images"},
      {{"--entry", "0x100000", firmware("rtc_alarm.bin")}, "entry 0x00100000 lies outside the image"},
      {{"--load-address", "0x60000000", firmware("rtc_alarm.bin")}, "outside the board's memory"},
      {{"/nonexistent/image.bin"}, "/nonexistent/image.bin: cannot open: No such file or directory"},
      {{"--fats", image}, "unknown option '--fats'; did you mean --fast?"},
      {{"--gdb", "0", "--reverse-memory", "12X", image}, "--reverse-memory: '12X' is not an amount of memory"},
      {{"--reverse-memory", "64M", image}, "--reverse-memory is for a run under gdb: it needs --gdb PORT"},
      {{"--gbd", "1234", image}, "did you mean --gdb?"},
      {{"--semihostnig", image}, "did you mean --semihosting?"},
      {{"--colour", image}, "unknown option '--colour' (--help lists the options)"},
      {{image, "extra"}, "unexpected argument 'extra'"},
      {{"--fin", "12GHz", image}, "'12GHz' is not a crystal frequency"},
      {{"--fin", "200MHz", image}, "from 1 MHz to 100 MHz"},
      {{"--fin", "12.5Hz", image}, "a whole number of hertz"},
      {{"--fin", "MHz", image}, "'MHz' is not a crystal frequency"},
      {{firmware("rtc_alarm.map")}, "looks like text, not a firmware image"},
      {{"--uart0", "pty,nowait", image}, "'pty,nowait' is not a port: stdio, pty, pty,wait, file:PATH or none"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined arguments serve only the failure messages, to tell which case of the table went
    // wrong.
    for (const auto& a : c.args) line += a + " ";
    const Outcome r = runSim(c.args);
    EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
    // The message may stand anywhere in standard error, so a case quotes just the part that
    // matters. Both checks are EXPECT, so one bad case does not hide those after it.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
  }
  const Outcome help = runSim({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--load-address"), std::string::npos) << help.out;
  // Here a match is the failure: none of these fragments may appear in the help text.
  for (const char* noise : {"UINT", "TEXT REQUIRED", "Excludes:", "in ["})
    EXPECT_EQ(help.out.find(noise), std::string::npos) << noise << "\n" << help.out;
}

struct GoodCommandLine {
  std::vector<std::string> args;
  // The mark is needed because the program reports on its run on standard error, while what the
  // firmware prints goes to standard output.
  const char* out;  // a fragment of standard output, or of standard error when it starts with "!"
};

// Options as users write them: units on the crystal, an option given twice
// (the last value holds), the repeatable ones given several times.
TEST(CommandLineTest, AcceptedCommandLines) {
  const std::string image = firmware("rtc_alarm.elf"), console = firmware("console.elf");
  // The clock cases share one ratio: 405 / 12 is 33.75, and 16.9344 times 33.75 is 571.536. So
  // "16.9344 MHz", with its space inside one argument, and 16934400 in plain hertz must print the
  // same FCLK. The .map file, refused as text elsewhere, is taken with --raw, and 0 instructions
  // keep any of it from running. The last two cases need both of their repeated options to count:
  // the line that stops the run matches the second --stop-on-line, and two presses give LEDs 2.
  const GoodCommandLine cases[] = {
      {{"--version"}, "s3c2440-sim 0.1.0 (S3C2440 board, ARM920T core on Unicorn 2.1.1)"},
      {{"--fast", "--seconds", "0.1", "--fin", "12MHz", image}, "!FCLK 405.000 MHz"},
      {{"--fast", "--seconds", "0.1", "--fin", "16.9344 MHz", image}, "!FCLK 571.536 MHz"},
      {{"--fast", "--seconds", "0.1", "--fin", "16934400", image}, "!FCLK 571.536 MHz"},
      {{"--fast", "--seconds", "5", "--seconds", "0.25", image}, "!stopped (--seconds 0.25) at 0.250000 s"},
      {{"--fast", "--instructions", "0", "--raw", firmware("rtc_alarm.map")}, "!stopped (--instructions 0)"},
      {{"--fast", "--input", "0.1s:Ada\\r", "--input", "0.2s:7\\r", "--stop-on-line", "nothing", "--stop-on-line",
        "squared", console},
       "Hello, Ada. A number? 7\r\n7 squared is 49"},
      {{"--fast", "--press", "EINT0:0.1s-0.2s", "--press", "EINT0:0.3s-0.4s", "--seconds", "0.5",
        firmware("buttons.elf")},
       "EINT0: LEDs 2"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const Outcome r = runSim(c.args);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    const bool err = c.out[0] == '!';
    // Adding 1 steps past the '!', which is no part of the expected text.
    EXPECT_NE((err ? r.err : r.out).find(c.out + (err ? 1 : 0)), std::string::npos) << line << "\n" << r.out << r.err;
  }
}

// A value in exponent form is read exactly and the run stops there.
TEST(CommandLineTest, SecondsAreBoardTimeExactly) {
  // 2.5e-1 is 0.25, and the report must show it in that plain form, with the stop at exactly
  // 0.250000 s.
  const Outcome r = runSim({"--fast", "--seconds", "2.5e-1", firmware("rtc_alarm.elf")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stopped (--seconds 0.25) at 0.250000 s of board time"), std::string::npos) << r.err;
}

// An instruction count stops the run on that boundary; 0 stops before the
// first instruction, with the image loaded and the core at its entry.
TEST(CommandLineTest, InstructionsStopTheRunOnTheirBoundary) {
  for (const char* n : {"0", "1", "12345"}) {
    const Outcome r = runSim({"--fast", "--instructions", n, firmware("rtc_alarm.elf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stopped (--instructions "), std::string::npos) << r.err;
    // The text on both sides pins the whole number: a count of 12345 cannot pass for 1. The
    // wording stays "instructions" for 1 as well.
    EXPECT_NE(r.err.find(fmt::format(" s of board time, {} instructions,", n)), std::string::npos) << r.err;
  }
  // With no instruction run, board time must not have moved from zero either.
  const Outcome first = runSim({"--fast", "--instructions", "0", firmware("rtc_alarm.elf")});
  EXPECT_NE(first.err.find("at 0.000000 s of board time"), std::string::npos) << first.err;
}

// What is written to NOR flash runs as the ELF file does; a raw image for
// SDRAM runs when given its address.
TEST(CommandLineTest, RawImagesRunLikeTheirElfFiles) {
  struct Case {
    // What differs from the ELF run: the image comes last, after any address options it needs.
    std::vector<std::string> raw;
    const char* elf;
  };
  // The first two cases must behave alike, with address 0 given or left out. A raw image does not
  // carry its entry point, so the SDRAM case reads it from the matching ELF file and passes it on.
  const Case cases[] = {
      {{firmware("rtc_alarm.bin")}, "rtc_alarm.elf"},
      {{"--load-address", "0", firmware("rtc_alarm.bin")}, "rtc_alarm.elf"},
      {{"--load-address", "0x30000000", "--entry", hex(ElfImage::load(firmware("rtc_alarm_ram.elf")).entry()),
        firmware("rtc_alarm_ram.bin")},
       "rtc_alarm_ram.elf"},
  };
  for (const auto& c : cases) {
    // Both runs get the same --fast and the same 7 s limit; otherwise their outputs could differ
    // in length and not compare equal.
    std::vector<std::string> args{"--fast", "--seconds", "7"};
    args.insert(args.end(), c.raw.begin(), c.raw.end());
    const Outcome raw = runSim(args);
    const Outcome elf = runSim({"--fast", "--seconds", "7", firmware(c.elf)});
    // The ELF run is the reference, so the test stops here if it failed: comparing with it would
    // mean nothing.
    ASSERT_EQ(elf.status, 0) << elf.err;
    EXPECT_EQ(raw.status, 0) << c.raw.back() << "\n" << raw.err;
    // Without this check, two runs that both printed nothing would pass as equal.
    EXPECT_NE(elf.out.find("Run alarm"), std::string::npos) << elf.out;
    EXPECT_EQ(raw.out, elf.out) << c.raw.back();
  }
}

// A write that fails ends the run with a message and status 4, whichever
// output it is.
TEST(CommandLineTest, AFailedWriteEndsTheRunWithStatusFour) {
  const std::string image = firmware("rtc_alarm.elf");
  // On Linux /dev/full opens normally, but each write to it fails with "No space left on device",
  // so the failure comes during the run and not when the options are read.
  const Outcome trace = runSim({"--fast", "--seconds", "60", "--trace", "/dev/full", image});
  EXPECT_EQ(trace.status, 4) << trace.err;
  EXPECT_NE(trace.err.find("s3c2440-sim: error: cannot write trace /dev/full: No space left on device"),
            std::string::npos)
      << trace.err;
  // "at 0.0" matches only a stop before 0.1 s of board time, far from the limit of 60 s.
  EXPECT_NE(trace.err.find("stopped (an output could not be written) at 0.0"), std::string::npos)
      << "the run ends at the failure, not at its limit\n"
      << trace.err;

  // The second argument is where the program's standard output goes, so here the firmware's own
  // console text meets the full device.
  const Outcome console = runSim({"--fast", "--seconds", "3", image}, "/dev/full");
  EXPECT_EQ(console.status, 4) << console.err;
  EXPECT_NE(console.err.find("s3c2440-sim: error: cannot write standard output: No space left on device"),
            std::string::npos)
      << console.err;

  // For these two only the path and the system's reason are compared, not the words before them,
  // so one check serves both options.
  for (const char* option : {"--vcd", "--wav"}) {
    const Outcome r = runSim({"--fast", "--seconds", "3", option, "/dev/full", image});
    EXPECT_EQ(r.status, 4) << option << "\n" << r.err;
    EXPECT_NE(r.err.find("/dev/full: No space left on device"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace s3c2440::cli
