// The whole demonstration from a cold boot: every byte of the console, the
// virtual instant each line leaves, and the buzzer on GPB1, for the image
// booted from flash and for the one a boot loader puts in SDRAM.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

// Clocks after xmain: MPLL 405 MHz, CLKDIVN 4, so PCLK = FCLK / 4.
constexpr std::uint64_t kPclkHz = 101'250'000;
// UART0's divisor is fixed at 52: a bit lasts 16 x 53 PCLK cycles, a frame 10 bits.
constexpr Time kFrame = cyclesToTime(10 * 16 * 53, kPclkHz);
// From an interrupt request to the first byte of the handler's message
// starting on the wire: exception entry, dispatch, the handler's register
// work and the formatting. A few microseconds at 405 MHz; a late tick, a
// wrong period or a handler that waits for something shows far beyond this.
constexpr Time kLatency = 100 * kMicrosecond;
// Timer 1: prescaler 15 and divider 1/8 give PCLK/128; a period is 210 + 1
// counter clocks; TOUT1 is low for 210 - 105 of them and high for the rest.
constexpr std::uint64_t kPclksPerCount = 16 * 8;
constexpr std::uint64_t kPeriodCounts = 211, kLowCounts = 105;
constexpr int kLinesShown = 40;  // ticks after OpenRTC that the run covers

std::string timeLine(int secondsSinceSet) {
  // The clock starts at 11:55:30 (the minute byte 0x37 shows as "55"); BCD
  // seconds show their own digits, and the minute byte 0x38 shows as "56".
  const int s = 30 + secondsSinceSet;
  return fmt::format("RTC TIME :    8-10-30 - WED - 11:{:02d}:{:02d}\r\n", 55 + s / 60, s % 60);
}

// Picoseconds for `counts` timer clocks from the instant the timer started
// counting, rounded up as the model places edges on whole picoseconds.
Time countsToTime(std::uint64_t counts) {
  const auto num = static_cast<unsigned __int128>(counts) * kPclksPerCount * kSecond;
  return static_cast<Time>((num + kPclkHz - 1) / kPclkHz);
}

class Demonstration : public FirmwareTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The instant of the one write the main flow makes to `reg` with `value`.
  Time writeInstant(const char* reg, std::uint32_t value) {
    std::vector<Time> found;
    for (const AccessRecord& r : writes())
      if (r.name && std::string(r.name) == reg && r.value == value) found.push_back(r.time);
    EXPECT_EQ(found.size(), 1u) << reg << " = " << value;
    return found.empty() ? 0 : found.front();
  }
};

TEST_P(Demonstration, ConsoleAndBuzzerFromColdBoot) {
  load(GetParam());
  // Past the main flow's set-up and well before the first tick.
  runUntil(500 * kMillisecond);
  ASSERT_EQ(board().clocks().pclk(), kPclkHz);
  const Time clockSet = writeInstant("BCDSEC", 0x30);
  const Time tickOpened = writeInstant("TICNT", 0xFF);
  ASSERT_FALSE(HasFailure());
  ASSERT_LE(clockSet, tickOpened);
  EXPECT_EQ(wireText(0), "the main is running\r\n") << "only the banner before the first tick";

  runUntil(tickOpened + kLinesShown * kSecond + 500 * kMillisecond);

  // The transcript, byte for byte; each message remembers its expected earliest start.
  struct Message {
    std::string text;
    Time due;
    int line = 0;  // time lines: ticks since OpenRTC
  };
  std::vector<Message> messages{{"the main is running\r\n", 0}};
  for (int k = 1; k <= kLinesShown; ++k) {
    if (k == 5) messages.push_back({"Run alarm\r\n", clockSet + 5 * kSecond});
    if (k == 10) messages.push_back({"Stop alarm\r\n", clockSet + 10 * kSecond});
    messages.push_back({timeLine(k), tickOpened + k * kSecond, k});
  }
  std::string expected;
  for (const Message& m : messages) expected += m.text;
  ASSERT_EQ(wireText(0), expected);

  // Instants: each message starts within the latency of what caused it (for
  // a line right after an alarm message, of that message's end), and leaves
  // as one unbroken run of frames.
  const WireRecorder& wire = uartWire(0);
  std::size_t at = 0;
  Time previousEnd = 0;
  std::vector<Time> lineStarts(kLinesShown + 1);
  for (const Message& m : messages) {
    const Time start = wire[at].end - kFrame;
    const Time end = wire[at + m.text.size() - 1].end;
    lineStarts[m.line] = start;
    if (m.due != 0) {
      EXPECT_GE(start, m.due) << "early: " << m.text;
      EXPECT_LE(start, std::max(m.due, previousEnd) + kLatency) << "late: " << m.text;
    }
    EXPECT_EQ(end - wire[at].end, (m.text.size() - 1) * kFrame) << "gaps inside: " << m.text;
    previousEnd = end;
    at += m.text.size();
  }
  // Once the alarm messages are over nothing delays the ticks: the lines
  // leave a second apart, give or take the handler's few instructions.
  for (int k = 12; k <= kLinesShown; ++k) {
    const Time gap = lineStarts[k] - lineStarts[k - 1];
    EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(kSecond), static_cast<double>(kMicrosecond))
        << timeLine(k);
  }

  // The buzzer: TOUT1 on GPB1 from the first alarm to the second.
  std::vector<PinChange> gpb1;
  for (const PinChange& c : pinChanges())
    if (c.port == 'B' && c.pin == 1) gpb1.push_back(c);
  ASSERT_FALSE(gpb1.empty()) << "GPB1 never changed";
  std::vector<Time> tcon;
  for (const AccessRecord& r : accesses(0x51000008))
    if (r.write) tcon.push_back(r.time);
  ASSERT_EQ(tcon.size(), 3u) << "TCON: BuzzerRun writes it twice, BuzzerStop once";
  const Time counting = tcon[1];  // manual update ended: timer 1 counts from here
  const Time stop = tcon[2];
  EXPECT_GE(counting, clockSet + 5 * kSecond);
  EXPECT_LE(counting, clockSet + 5 * kSecond + kLatency);
  EXPECT_GE(stop, clockSet + 10 * kSecond);
  EXPECT_LE(stop, clockSet + 10 * kSecond + kLatency);

  // Until counting starts only the switch of the pin to TOUT1 (idle, low)
  // may show; from then on every edge sits where 210/105 puts it.
  std::size_t i = 0;
  while (i < gpb1.size() && gpb1[i].time <= counting) {
    EXPECT_GE(gpb1[i].time, clockSet + 5 * kSecond) << "GPB1 changed before the first alarm";
    EXPECT_FALSE(gpb1[i].level);
    ++i;
  }
  std::uint64_t edges = 0;
  for (; i < gpb1.size() && gpb1[i].time < stop; ++i, ++edges) {
    const std::uint64_t period = edges / 2;
    const bool rising = edges % 2 == 0;
    const std::uint64_t counts = period * kPeriodCounts + (rising ? kLowCounts : kPeriodCounts);
    ASSERT_EQ(gpb1[i].level, rising) << "edge " << edges;
    ASSERT_EQ(gpb1[i].time, counting + countsToTime(counts)) << "edge " << edges;
  }
  // Five seconds of tone: every period between the two alarms was there.
  const std::uint64_t periods = (stop - counting) / countsToTime(kPeriodCounts);
  EXPECT_GE(edges, 2 * periods);
  EXPECT_GT(periods, 18700u);  // 5 s / 266.7 us
  // At the stop GPB1 falls if it was high; afterwards it stays low.
  for (; i < gpb1.size(); ++i) {
    EXPECT_EQ(gpb1[i].time, stop) << "GPB1 changed after the buzzer stopped";
    EXPECT_FALSE(gpb1[i].level);
  }
  EXPECT_FALSE(board().gpio().pin('B', 1));
}

INSTANTIATE_TEST_SUITE_P(BothImages, Demonstration, ::testing::Values(kRomImage, kRamImage),
                         [](const auto& info) { return std::string(info.param) == kRomImage ? "Rom" : "Ram"; });

}  // namespace
}  // namespace s3c2440::testing
