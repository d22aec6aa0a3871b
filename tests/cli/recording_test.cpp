// The files the emulator records, read by the tools a user reads them with:
// sigrok-cli for the VCD dump, sox for the buzzer's sound.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "sim_process.h"

namespace s3c2440::cli {
namespace {

// sigrok's VCD reader samples at the dump's 1 ps; 10^7 of them make a 10 us sample.
std::string sigrokCsv(const std::string& vcd) {
  return shell("sigrok-cli -i " + vcd + " -I vcd:downsample=10000000 -O csv");
}

std::vector<std::vector<int>> csvRows(const std::string& csv, std::string& channels) {
  std::vector<std::vector<int>> rows;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("; Channels", 0) == 0) channels = line;
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::vector<int> row;
    for (char c : line)
      if (c == '0' || c == '1') row.push_back(c - '0');
    rows.push_back(row);
  }
  return rows;
}

double field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + R"(:?\s+(-?[0-9.]+))"))) return -1;
  return std::stod(m[1]);
}

// The buzzer's first episode as the emulator's summary states it.
struct Episode {
  double start = -1, hz = -1;
};
Episode summaryEpisode(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(R"(buzzer: ([0-9.]+) s to .* at ([0-9.]+) Hz)"))) return {};
  return {std::stod(m[1]), std::stod(m[2])};
}

// Every signal, the core's mode included, reaches sigrok: 14 channels, one
// mode at a time, the buzzer toggling at its frequency while the alarm
// sounds, and the chip never asleep.
TEST(RecordingTest, SigrokReadsEverySignalOfTheDump) {
  const std::string vcd = tempFile("board.vcd");
  const Outcome r = runSim({"--fast", "--seconds", "7", "--vcd", vcd, firmware("rtc_alarm.elf")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string channels;
  const auto rows = csvRows(sigrokCsv(vcd), channels);
  EXPECT_EQ(channels,
            "; Channels (14/14): GPB1, GPF4, GPF5, GPF6, GPF7, nIRQ_active, mode_usr, mode_fiq, mode_irq, "
            "mode_svc, mode_abt, mode_und, mode_sys, sleep");
  ASSERT_EQ(rows.size(), 700000u) << "7 s of 10 us samples";
  int rises = 0, irqModeSamples = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 14u);
    ASSERT_EQ(rows[i][13], 0) << "sample " << i << ": asleep";
    int modes = 0;
    for (int m = 6; m < 13; ++m) modes += rows[i][m];
    ASSERT_EQ(modes, 1) << "sample " << i;
    irqModeSamples += rows[i][8];
    if (i > 0 && rows[i][0] && !rows[i - 1][0]) ++rises;
  }
  EXPECT_GT(irqModeSamples, 0) << "the tick's handler runs in IRQ mode";
  const Episode alarm = summaryEpisode(r.err);  // it sounds from "Run alarm" to the end of the run at 7 s
  ASSERT_GT(alarm.hz, 1000) << r.err;
  EXPECT_NEAR(rises, alarm.hz * (7 - alarm.start), 0.01 * alarm.hz * (7 - alarm.start)) << r.err;
}

// A run ended by SIGKILL leaves a dump that is valid up to its last flush,
// and a WAV file that plays up to its last header update.
TEST(RecordingTest, AKilledRunLeavesReadableFiles) {
  const std::string vcd = tempFile("killed.vcd"), wav = tempFile("killed.wav");
  const pid_t pid = startSim({"--seconds", "60", "--vcd", vcd, "--wav", wav, firmware("rtc_alarm.elf")},
                             tempFile("stdout"), tempFile("stderr"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // board time follows the wall clock
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string channels;
  const auto rows = csvRows(sigrokCsv(vcd), channels);
  EXPECT_NE(channels.find("(14/14)"), std::string::npos) << slurp(vcd).substr(0, 400);
  EXPECT_GE(rows.size(), 100000u) << "at least 1 s of the 1.5 s run";

  const std::string stat = shell("sox " + wav + " -n stat");
  EXPECT_GE(field(stat, "Length \\(seconds\\)"), 1.0) << stat;
}

// The alarm is heard: a tone at the buzzer's frequency for the five seconds
// it sounds, silence before and after, and the file as long as the run.
TEST(RecordingTest, SoxHearsTheAlarm) {
  const std::string wav = tempFile("alarm.wav");
  const Outcome r = runSim({"--fast", "--seconds", "12", "--wav", wav, firmware("rtc_alarm.elf")});
  ASSERT_EQ(r.status, 0) << r.err;
  const double hz = summaryEpisode(r.err).hz;
  ASSERT_GT(hz, 1000) << r.err;

  const std::string info = shell("soxi " + wav);
  EXPECT_NE(info.find("Sample Rate    : 44100"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("16-bit Signed Integer PCM"), std::string::npos) << info;
  EXPECT_NE(info.find("= 529200 samples"), std::string::npos) << "12 s at 44.1 kHz\n" << info;

  // The strongest line of the spectrum (bins of 44100/4096 Hz) over half a second of the tone.
  const std::string spectrum = shell("sox " + wav + " -n trim 7 0.5 stat -freq");
  double peakHz = 0, peakPower = -1;
  std::istringstream in(spectrum);
  for (double f, p; in >> f >> p;)
    if (p > peakPower) peakPower = p, peakHz = f;
  EXPECT_NEAR(peakHz, hz, 44100.0 / 4096) << spectrum.substr(0, 300);

  EXPECT_GT(field(shell("sox " + wav + " -n trim 5.1 4.8 stat"), "RMS\\s+amplitude"), 0.3) << "sounds throughout";
  for (const char* quiet : {"trim 0 4.9", "trim 10.2"})
    EXPECT_EQ(field(shell("sox " + wav + " -n " + quiet + " stat"), "Maximum amplitude"), 0.0) << quiet;
}

}  // namespace
}  // namespace s3c2440::cli
