// The emulator program with input: scripted keys and buttons that repeat a
// run byte for byte, stop conditions, semihosting guests, and sleep seen in
// the summary and the waveform dump.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "sim_process.h"

namespace s3c2440::cli {
namespace {

std::string writeGuest(const std::string& name, const std::vector<std::uint32_t>& words) {
  const std::string path = tempFile(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                              static_cast<std::streamsize>(4 * words.size()));
  return path;
}

// Boots from flash: SYS_WRITE0 "semihosting\n", SYS_READC, SYS_WRITEC of the
// byte read, then to Thumb and SYS_EXIT_EXTENDED {ApplicationExit, 7} with SWI 0xAB.
const std::vector<std::uint32_t> kSemihostingGuest = {
    0xea000006, 0xeafffffe, 0xea000013, 0xeafffffe,  // b main; b .; b swi_vec (SWI taken); b .
    0xeafffffe, 0xeafffffe, 0xeafffffe, 0xeafffffe,
    0xe28f1040, 0xe3a00004, 0xef123456,  // main: adr r1, hello; mov r0, #4; swi 0x123456
    0xe3a00007, 0xef123456,              // mov r0, #7; swi 0x123456
    0xe3a04101, 0xe5c40000, 0xe1a01004,  // mov r4, #0x40000000; strb r0, [r4]; mov r1, r4
    0xe3a00003, 0xef123456,              // mov r0, #3; swi 0x123456
    0xe28f0001, 0xe12fff10,              // add r0, pc, #1; bx r0
    0x20204901, 0xe7fedfab,              // thumb: ldr r1, block; movs r0, #0x20 | swi 0xab; b .
    0x00000060,                          // block: &block_data
    0xeafffffe,                          // swi_vec: b .
    0x00020026, 0x00000007,              // block_data: ADP_Stopped_ApplicationExit, 7
    0x696d6573, 0x74736f68, 0x0a676e69, 0x00000000,  // "semihosting\n"
};

// Boots from flash; unless GSTATUS2 says it woke from sleep: watchdog off,
// RTC second 0 with the alarm on second 2, then CLKCON sleep (SDRAM never set up).
const std::vector<std::uint32_t> kSleepGuest = {
    0xe59f0054, 0xe5901000, 0xe3110002, 0x1a000011,  // ldr r0, =GSTATUS2; ldr r1, [r0]; tst r1, #2; bne woken
    0xe3a00453, 0xe3a01000, 0xe5801000,              // WTCON = 0
    0xe3a00457, 0xe3a01001, 0xe5c01040,              // RTCCON = 1
    0xe3a01000, 0xe5c01070,                          // BCDSEC = 0
    0xe3a01002, 0xe5c01054,                          // ALMSEC = 2
    0xe3a01041, 0xe5c01050,                          // RTCALM = 0x41
    0xe3a01000, 0xe5c01040,                          // RTCCON = 0
    0xe59f0010, 0xe59f1010, 0xe5801000, 0xeafffffe,  // CLKCON = 0xFFFFF8; b .
    0xeafffffe,                                      // woken: b .
    0x560000b4, 0x4c00000c, 0x00fffff8,
};

std::string sim() { return SIM_PROGRAM; }

TEST(InteractionTest, SemihostingGuestWritesReadsAndExitsWithItsStatus) {
  const std::string guest = writeGuest("semihosting.bin", kSemihostingGuest);
  const std::string out = tempFile("out");
  const std::string status =
      shell(fmt::format("printf Z | {} --fast --semihosting --seconds 5 {} >{} 2>/dev/null; echo $?", sim(), guest, out));
  EXPECT_EQ(status, "7\n");
  EXPECT_EQ(slurp(out), "semihosting\nZ");

  // Off by default: the SWI is the guest's own exception, nothing is printed.
  const Outcome plain = runSim({"--fast", "--seconds", "0.1", guest});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
}

struct Ending {
  std::vector<std::string> args;
  int status;
  const char* firstLine;  // the summary's first line, from "stopped", or nullptr: no summary
  const char* error;      // a fragment of standard error, or nullptr
};

// The summary's first line names what ended the run; --quiet drops the
// summary but not the errors.
TEST(InteractionTest, TheSummarySaysWhyTheRunStopped) {
  const std::string image = firmware("rtc_alarm.elf");
  const std::string semihosting = writeGuest("semihosting.bin", kSemihostingGuest);
  const std::string faulting = writeGuest("fault.bin", {0xe3a00a01, 0xe5800000, 0xeafffffe});  // a store to flash
  const std::string script = tempFile("stop.script");
  std::ofstream(script) << "0.3s stop\n";
  const Ending cases[] = {
      {{"--seconds", "0.2", image}, 0, "stopped (--seconds 0.2) at 0.200000 s", nullptr},
      {{"--instructions", "100", image}, 0, "stopped (--instructions 100) at ", nullptr},
      {{"--script", script, "--seconds", "1", image}, 0, "stopped (the script's stop at 0.3 s) at 0.300000 s", nullptr},
      {{"--stop-on-line", "Run alarm", image}, 0, "stopped (line seen: Run alarm) at 5.00", nullptr},
      {{"--semihosting", "--seconds", "5", semihosting}, 7, "stopped (the guest exited with status 7) at ", nullptr},
      {{"--seconds", "1", faulting}, 2, "stopped (fault) at ", "s3c2440-sim: error: "},
      {{"--quiet", "--seconds", "0.2", image}, 0, nullptr, nullptr},
      {{"--quiet", "--semihosting", "--seconds", "5", semihosting}, 7, nullptr, nullptr},
      {{"--quiet", "--seconds", "1", faulting}, 2, nullptr, "s3c2440-sim: error: "},
      {{"--quiet", "--seconds", "1", "--stop-on-line", "never", image}, 5, nullptr,
       "the line awaited by --stop-on-line"},
  };
  for (const Ending& c : cases) {
    std::vector<std::string> args{"--fast"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : args) line += a + " ";
    const Outcome r = runSim(args, "/dev/null");
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    if (c.firstLine) {
      EXPECT_NE(r.err.find(std::string("\n--- s3c2440-sim: ") + c.firstLine), std::string::npos)
          << line << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err.find("--- s3c2440-sim"), std::string::npos) << line << "\n" << r.err;
    }
    if (c.error) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << line << "\n" << r.err;
    }
  }
}

// A UART that sent at a rate no terminal offers says so in the summary:
// from the reset clock (PCLK = 12 MHz), UBRDIV 5 gives 125,000 baud where
// 115,200 was meant; UBRDIV 12 gives 57,692, close enough to 57,600.
TEST(InteractionTest, TheSummaryNamesARateFarFromAnyStandardOne) {
  const auto guest = [](std::uint32_t ubrdiv) {
    return std::vector<std::uint32_t>{0xe3a00205, 0xe3a01003, 0xe5801000,  // ULCON0 = 8N1
                                      0xe3a01005, 0xe5801004,              // UCON0: polled transmit and receive
                                      0xe3a01000 | ubrdiv, 0xe5801028,     // UBRDIV0
                                      0xe3a01041, 0xe5c01020, 0xeafffffe}; // UTXH0 = 'A'; b .
  };
  const struct {
    std::uint32_t ubrdiv;
    const char* line;
  } cases[] = {
      {5, "uart0: 125000 baud, 1 bytes sent\n    125000 baud is 8.5 % above 115200, the nearest standard rate: a "
          "terminal set to 115200 reads garbage (was the divisor computed for another clock?)\nuart1:"},
      {6, "uart0: 107142 baud, 1 bytes sent\n    107142 baud is 7.0 % below 115200, the nearest standard rate"},
      {12, "uart0: 57692 baud, 1 bytes sent\nuart1:"},
  };
  for (const auto& c : cases) {
    const std::string image = writeGuest(fmt::format("baud{}.bin", c.ubrdiv), guest(c.ubrdiv));
    const Outcome r = runSim({"--fast", "--seconds", "0.01", image});
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("86686 baud is"), std::string::npos) << "a UART that sent nothing has no note";
  }
  const Outcome demo = runSim({"--fast", "--seconds", "1", firmware("rtc_alarm.elf")});
  EXPECT_NE(demo.err.find("uart0: 119398 baud, 21 bytes sent\nuart1:"), std::string::npos) << demo.err;
}

// Asleep from the start until the alarm at second 2: the summary says so,
// the dump's sleep signal is high over that interval, and SDRAM was lost.
TEST(InteractionTest, SleepShowsInTheSummaryAndTheDump) {
  const std::string guest = writeGuest("sleep.bin", kSleepGuest);
  const std::string vcd = tempFile("sleep.vcd");
  const Outcome r = runSim({"--fast", "--seconds", "3", "--vcd", vcd, guest});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(sleep: ([0-9.]+) s to ([0-9.]+) s \(([0-9.]+) s\), woken by the RTC alarm, SDRAM lost)")))
      << r.err;
  const double start = std::stod(m[1]), end = std::stod(m[2]);
  EXPECT_LT(start, 0.001);
  EXPECT_NEAR(end, 2.0 + start, 0.001) << "the alarm at second 2 after the clock was set";

  const std::string dump = slurp(vcd);
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(\$var wire 1 (\S+) sleep \$end)"))) << dump.substr(0, 800);
  const std::string id = m[1];
  std::vector<std::pair<double, char>> changes;
  double t = 0;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '#') t = std::stod(line.substr(1)) * 1e-12;
    if (line.size() == 1 + id.size() && line.substr(1) == id) changes.emplace_back(t, line[0]);
  }
  ASSERT_EQ(changes.size(), 3u) << "low at the start, high while asleep, low again";
  EXPECT_EQ(changes[1].second, '1');
  EXPECT_NEAR(changes[1].first, start, 1e-6);
  EXPECT_EQ(changes[2].second, '0');
  EXPECT_NEAR(changes[2].first, end, 1e-6);
}

// Keys and a button at board times: two runs give the same bytes, the same
// diagnostics (the demonstration reads no key: each is an overrun, reported
// at its instant) and stop on the same line.
TEST(InteractionTest, ScriptedRunsRepeatByteForByteAndStopOnTheirLine) {
  const std::string script = tempFile("input.script");
  std::ofstream(script) << "# keys the demonstration never reads\n"
                           "1.5s type \"ab\\r\"\n"
                           "2s   type uart1 \"x\"\n"
                           "3.0s press EINT0\n"
                           "3.1s release EINT0\n"
                           "stop-on-line \"Run alarm\"\n";
  const std::vector<std::string> args = {"--fast", "--seconds", "20", "--script", script,
                                         "--input", "2.5s:42\\r", "--press", "GPG3:1s-1.2s",
                                         firmware("rtc_alarm.elf")};
  const Outcome first = runSim(args), second = runSim(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, second.out);
  const auto board = [](const std::string& err) { return err.substr(0, err.find("--- s3c2440-sim")); };
  EXPECT_EQ(board(first.err), board(second.err));
  EXPECT_NE(first.err.find("receive overrun"), std::string::npos) << first.err;
  EXPECT_TRUE(first.out.ends_with("Run alarm\r\n")) << first.out;
  EXPECT_NE(first.err.find("stopped (line seen: Run alarm) at 5.00"), std::string::npos) << first.err;

  const Outcome missed = runSim({"--fast", "--seconds", "2", "--stop-on-line", "Stop alarm", firmware("rtc_alarm.elf")});
  EXPECT_EQ(missed.status, 5) << missed.err;
}

// Standard input as a pipe feeds UART0 until its end; the demonstration
// reads no key, so the second byte is an overrun, reported with the bytes.
TEST(InteractionTest, APipeOnStandardInputFeedsUartZero) {
  const std::string err =
      shell(fmt::format("{{ printf 'ab' | {} --seconds 0.5 {} 2>&1 >/dev/null; }}", sim(), firmware("rtc_alarm.elf")));
  EXPECT_NE(err.find("receive overrun: byte 0x62 lost, the holding register is still unread (0x61 next in URXH)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("1 received bytes lost to overruns"), std::string::npos) << err;
}

// A UART on a file: its bytes go there and not to standard output; a file
// that cannot be written ends the run with status 4, naming it.
TEST(InteractionTest, AUartOnAFileGetsItsBytes) {
  const std::string file = tempFile("uart0.txt");
  const Outcome r = runSim({"--fast", "--seconds", "2", "--uart0", "file:" + file, firmware("rtc_alarm.elf")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(file), "the main is running\r\nRTC TIME :    8-10-30 - WED - 11:55:31\r\n");
  const Outcome full = runSim({"--fast", "--seconds", "2", "--uart0", "file:/dev/full", firmware("rtc_alarm.elf")});
  EXPECT_EQ(full.status, 4);
  EXPECT_NE(full.err.find("cannot write uart0 output /dev/full: No space left on device"), std::string::npos)
      << full.err;
}

// Refused input: exit status 1 and the offending text.
TEST(InteractionTest, BadInputIsRefusedWithTheOffendingValue) {
  const std::string image = firmware("rtc_alarm.elf");
  const std::string script = tempFile("bad.script");
  std::ofstream(script) << "1s type \"ok\"\n2s presss EINT0\n";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--uart1", "serial", image}, "'serial' is not a port"},
      {{"--uart0", "file:", image}, "'file:' is not a port"},
      {{"--input", "2.5s", image}, "'2.5s' is not TIME:TEXT"},
      {{"--input", "soon:x", image}, "'soon' is not a time"},
      {{"--input", "1s:\\q", image}, "'\\q' is not an escape"},
      {{"--input", "1s:\\x4", image}, "\\x takes two hex digits"},
      {{"--press", "EINT24:1s-2s", image}, "'EINT24' is not a pin"},
      {{"--press", "EINT0:2s-1s", image}, "let go before it is pressed"},
      {{"--press", "GPF9:1s-2s", image}, "port F has no pin 9"},
      {{"--script", script, image}, ":2: 'presss' is not a command"},
      {{"--script", "/nonexistent.script", image}, "cannot read script /nonexistent.script"},
  };
  for (const auto& c : cases) {
    const Outcome r = runSim(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << "\n" << r.err;
  }
}

}  // namespace
}  // namespace s3c2440::cli
