// The RTC clock, its once-a-second line, the alarm and the buzzer, driven one
// operation at a time on the real image: the main flow's set-up is called
// step by step, then the operation under test, then virtual time runs.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr std::uint32_t kTickSlot = 0x33FFFF40, kRtcSlot = 0x33FFFF98;  // IsrTable slots 8 and 30
constexpr std::uint32_t kTickBit = 1u << kIntTick, kRtcBit = 1u << kIntRtc;
constexpr std::uint32_t kTicnt = 0x44, kRtcalm = 0x50;          // RTC offsets
constexpr std::uint32_t kTcfg1 = 0x04, kTcon = 0x08;            // PWM offsets
constexpr std::uint32_t kGpbcon = 0x10, kGpbdat = 0x14;         // GPIO offsets
constexpr std::uint32_t kTimer1Start = 1u << 8;
// From a request to the first byte of the handler's message on the wire.
constexpr Time kLatency = 100 * kMicrosecond;
constexpr std::uint64_t kPclkHz = 101'250'000;  // after the main flow's clock set-up

struct Clock {
  std::uint8_t year, mon, date, day, hour, min, sec;
};
constexpr Clock kDemoClock{0x08, 0x0A, 0x1E, 0x04, 0x0B, 0x37, 0x30};

class RtcFirmware : public FirmwareTest {
 protected:
  void SetUp() override {
    bootToMain();
    // The main flow up to its banner: clocks, interrupt controller, console.
    call("ChangeClockDivider", {3, 1});
    call("ChangeMPllValue", {127, 2, 1});
    call("Isr_Init");
    call("Uart_Init", {0, 115200});
    call("Uart_Select", {0});
    ASSERT_EQ(board().clocks().pclk(), kPclkHz);
    clearLog();
  }

  void setTime(const Clock& c) {
    call("SetRTCtime", {c.year, c.mon, c.date, c.day, c.hour, c.min, c.sec});
  }
  // The alarm has no weekday field: `c.day` is not used.
  void setAlarm(const Clock& c) { call("SetRTCalm", {c.year, c.mon, c.date, c.hour, c.min, c.sec}); }

  // Console bytes sent since the last call.
  std::string newText() {
    const std::string all = wireText(0);
    const std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  // The instant the first byte of the console's next unread message started.
  Time nextStart() {
    const auto& wire = uartWire(0);
    if (seen_ >= wire.size()) {
      ADD_FAILURE() << "nothing more on the console";
      return 0;
    }
    return wire[seen_].end - board().uart(0).frameTime();
  }

  // The last logged write to the register called `name`.
  AccessRecord lastWrite(const char* name) {
    for (auto it = board().accessLog().records().rbegin(); it != board().accessLog().records().rend(); ++it)
      if (it->write && it->name && std::string(it->name) == name) return *it;
    ADD_FAILURE() << "no write to " << name;
    return {};
  }
  bool touched(const char* name) {
    for (const AccessRecord& r : board().accessLog().records())
      if (r.name && std::string(r.name) == name) return true;
    return false;
  }

  std::uint16_t snapshotYear() {  // 16 bits wide, the register byte zero-extended
    std::uint16_t year = 0xFFFF;
    board().readMemory(symbol("year"), &year, 2);
    return year;
  }
  std::uint8_t rtcRegister(std::uint32_t offset) { return board().rtc().read(offset, 1); }
  bool alarmPhaseStop() { return read8(symbol("FalgBuzzerStop")) == 1; }
  std::vector<PinChange> gpb1Changes() {
    std::vector<PinChange> out;
    for (const PinChange& c : pinChanges())
      if (c.port == 'B' && c.pin == 1) out.push_back(c);
    return out;
  }
  // Instants of GPB1's rising edges.
  std::vector<Time> gpb1Rises() {
    std::vector<Time> out;
    for (const PinChange& c : gpb1Changes())
      if (c.level) out.push_back(c.time);
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

// --- the time line ------------------------------------------------------------

struct DisplayCase {
  const char* name;
  Clock set;
  const char* shown;  // after "RTC TIME : ", one second after the clock was set
};

class TimeLine : public RtcFirmware, public ::testing::WithParamInterface<DisplayCase> {};

// The clock counts once before the first tick, so the second shown is the
// one after the byte set (counted in BCD; a byte that is not BCD counts its
// low nibble on).
TEST_P(TimeLine, ShowsTheRawBytesOneSecondOn) {
  const DisplayCase& c = GetParam();
  setTime(c.set);
  call("OpenRTC");
  runFor(kSecond + 10 * kMillisecond);
  EXPECT_EQ(newText(), fmt::format("RTC TIME : {}\r\n", c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, TimeLine,
    ::testing::Values(
        DisplayCase{"DemonstrationClock", kDemoClock, "   8-10-30 - WED - 11:55:31"},
        DisplayCase{"WeekdayZeroHasNoName", {0x08, 0x0A, 0x1E, 0x00, 0x0B, 0x37, 0x30}, "   8-10-30 -  - 11:55:31"},
        DisplayCase{"BcdFieldsShowInDecimal", {0x08, 0x12, 0x12, 0x01, 0x12, 0x40, 0x30}, "   8-18-18 - SUN - 18:64:31"},
        DisplayCase{"BcdSecondShowsItsDigits", {0x08, 0x0A, 0x1E, 0x07, 0x0B, 0x37, 0x58}, "   8-10-30 - SAT - 11:55:59"},
        DisplayCase{"NonBcdSecondShowsInHex", {0x08, 0x0A, 0x1E, 0x02, 0x0B, 0x37, 0x0A}, "   8-10-30 - MON - 11:55:0b"},
        DisplayCase{"Year99", {0x99, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00}, " 153-01-01 - THURS - 00:00:01"},
        DisplayCase{"Year00", {0x00, 0x06, 0x09, 0x03, 0x23, 0x09, 0x10}, "   0-06-09 - TUES - 35:09:11"},
        DisplayCase{"Weekday6", {0x08, 0x0A, 0x1E, 0x06, 0x0B, 0x37, 0x30}, "   8-10-30 - FRI - 11:55:31"},
        // A weekday byte past the table prints the empty name of day 0.
        DisplayCase{"Weekday8HasNoName", {0x08, 0x0A, 0x1E, 0x08, 0x0B, 0x37, 0x30}, "   8-10-30 -  - 11:55:31"},
        DisplayCase{"WeekdayFFHasNoName", {0x08, 0x0A, 0x1E, 0xFF, 0x0B, 0x37, 0x30}, "   8-10-30 -  - 11:55:31"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the tick -------------------------------------------------------------------

TEST_F(RtcFirmware, FirstLineOneTickPeriodAfterOpenRtc) {
  setTime(kDemoClock);
  call("OpenRTC");
  const Time opened = lastWrite("TICNT").time;
  clearLog();

  runUntil(opened + kSecond - kMicrosecond);
  EXPECT_EQ(newText(), "") << "a line before the first tick";
  EXPECT_EQ(snapshotYear(), 0);
  for (const char* v : {"month", "date", "weekday", "hour", "min", "sec"})
    EXPECT_EQ(read8(symbol(v)), 0) << v << " before the first tick";

  runUntil(opened + kSecond + 10 * kMillisecond);
  const Time start = nextStart();
  EXPECT_EQ(newText(), "RTC TIME :    8-10-30 - WED - 11:55:31\r\n");
  EXPECT_GE(start, opened + kSecond);
  EXPECT_LE(start, opened + kSecond + kLatency);
  // The snapshot holds the registers' bytes.
  EXPECT_EQ(snapshotYear(), 0x08);
  EXPECT_EQ(read8(symbol("sec")), 0x31);
  EXPECT_EQ(read8(symbol("weekday")), 0x04);
  // The handler leaves the tick set-up and the masks alone.
  for (const char* reg : {"TICNT", "INTMSK", "RTCALM"}) EXPECT_FALSE(touched(reg)) << reg;
  EXPECT_EQ(board().intc().srcpnd() & kTickBit, 0u);
}

TEST_F(RtcFirmware, OpenRtcTwiceIsOpenRtcOnce) {
  setTime(kDemoClock);
  call("OpenRTC");
  const std::uint32_t maskOnce = board().intc().intmsk();
  call("OpenRTC");
  EXPECT_EQ(rtcRegister(kTicnt), 0xFF);
  EXPECT_EQ(lastWrite("TICNT").value, 0xFFu);
  EXPECT_EQ(read32(kTickSlot), symbol("TickIsr"));
  EXPECT_EQ(board().intc().intmsk(), maskOnce);
  EXPECT_EQ(maskOnce, ~kTickBit);
  // Still one line a second.
  runFor(2 * kSecond + 500 * kMillisecond);
  EXPECT_EQ(newText(),
            "RTC TIME :    8-10-30 - WED - 11:55:31\r\n"
            "RTC TIME :    8-10-30 - WED - 11:55:32\r\n");
}

TEST_F(RtcFirmware, CloseRtcSilencesTheLinesAndOpenRtcRestartsThem) {
  setTime(kDemoClock);
  call("OpenRTC");
  runFor(kSecond + 10 * kMillisecond);
  EXPECT_EQ(newText(), "RTC TIME :    8-10-30 - WED - 11:55:31\r\n");

  call("CloseRTC");
  EXPECT_EQ(rtcRegister(kTicnt), 0x7F) << "tick off, count kept";
  EXPECT_EQ(board().intc().intmsk() & kTickBit, kTickBit);
  EXPECT_EQ(read32(kTickSlot), symbol("TickIsr"));
  runFor(3 * kSecond);
  EXPECT_EQ(newText(), "");
  EXPECT_EQ(board().intc().srcpnd() & kTickBit, 0u) << "no tick requested while closed";

  call("OpenRTC");
  const Time reopened = lastWrite("TICNT").time;
  EXPECT_EQ(lastWrite("TICNT").value, 0xFFu);
  EXPECT_EQ(rtcRegister(kTicnt), 0xFF);
  runUntil(reopened + kSecond - kMicrosecond);
  EXPECT_EQ(newText(), "");
  runUntil(reopened + 2 * kSecond + 10 * kMillisecond);
  const Time start = nextStart();
  // The clock counted on while the tick was off.
  EXPECT_EQ(newText(),
            "RTC TIME :    8-10-30 - WED - 11:55:35\r\n"
            "RTC TIME :    8-10-30 - WED - 11:55:36\r\n");
  EXPECT_GE(start, reopened + kSecond);
  EXPECT_LE(start, reopened + kSecond + kLatency);
}

// --- the alarm ------------------------------------------------------------------

TEST_F(RtcFirmware, TickAndAlarmPendingTogetherBothPrintWhole) {
  setTime(kDemoClock);
  setAlarm({0x08, 0x0A, 0x1E, 0, 0x0B, 0x37, 0x35});
  call("OpenRTC");
  call("OpenAlarm");
  board().intc().request(kIntTick);
  board().intc().request(kIntRtc);
  runFor(20 * kMillisecond);
  // The tick wins the arbitration; the alarm's request waits and runs next.
  EXPECT_EQ(newText(), "RTC TIME :    8-10-30 - WED - 11:55:30\r\nRun alarm\r\n");
  EXPECT_EQ(board().intc().srcpnd() & (kTickBit | kRtcBit), 0u);
  EXPECT_EQ(board().intc().intpnd(), 0u);
  EXPECT_TRUE(alarmPhaseStop());
}

TEST_F(RtcFirmware, OpenAlarmDiscardsAnEarlierAlarmRequest) {
  setTime(kDemoClock);
  const Time set = lastWrite("BCDSEC").time;
  setAlarm({0x08, 0x0A, 0x1E, 0, 0x0B, 0x37, 0x32});
  board().intc().request(kIntRtc);
  call("OpenAlarm");
  EXPECT_EQ(board().intc().srcpnd() & kRtcBit, 0u);
  EXPECT_EQ(read32(kRtcSlot), symbol("AlarmIsr"));
  EXPECT_EQ(board().intc().intmsk() & kRtcBit, 0u);

  RunLimits limits;
  limits.breakpoint = symbol("AlarmIsr");
  limits.until = set + 2 * kSecond - kMillisecond;
  EXPECT_EQ(board().run(limits).reason, StopReason::TimeLimit) << "AlarmIsr ran for the stale request";
  EXPECT_EQ(newText(), "");
  EXPECT_FALSE(alarmPhaseStop());

  // The real alarm, at second 0x32.
  runUntil(set + 2 * kSecond + 10 * kMillisecond);
  const Time start = nextStart();
  EXPECT_EQ(newText(), "Run alarm\r\n");
  EXPECT_GE(start, set + 2 * kSecond);
  EXPECT_LE(start, set + 2 * kSecond + kLatency);
}

TEST_F(RtcFirmware, SetRtcAlmAloneSwitchesNothingOn) {
  setTime(kDemoClock);
  clearLog();
  setAlarm({0x08, 0x0A, 0x1E, 0, 0x0B, 0x37, 0x31});
  EXPECT_FALSE(touched("RTCALM"));
  EXPECT_FALSE(touched("INTMSK"));
  EXPECT_EQ(rtcRegister(kRtcalm), 0x00);
  runFor(3 * kSecond);
  EXPECT_EQ(board().intc().srcpnd() & kRtcBit, 0u) << "the RTC requested an alarm";
  EXPECT_EQ(newText(), "");
}

TEST_F(RtcFirmware, ReopenedAlarmRunsTheStopPhaseAgain) {
  // One second to the first alarm, one more to the re-armed one at 0x40.
  const Clock at38{0x08, 0x0A, 0x1E, 0x04, 0x0B, 0x37, 0x38};
  setTime(at38);
  setAlarm({0x08, 0x0A, 0x1E, 0, 0x0B, 0x37, 0x39});
  call("OpenAlarm");
  runFor(2 * kSecond + 10 * kMillisecond);
  EXPECT_EQ(newText(), "Run alarm\r\nStop alarm\r\n");
  EXPECT_EQ(rtcRegister(kRtcalm), 0x00);
  EXPECT_EQ(board().intc().intmsk() & kRtcBit, kRtcBit);
  EXPECT_EQ(read32(kRtcSlot), symbol("AlarmIsr")) << "CloseAlarm keeps the slot";

  // Clock set back; the alarm registers still hold second 0x40.
  setTime({0x08, 0x0A, 0x1E, 0x04, 0x0B, 0x37, 0x39});
  const Time set = lastWrite("BCDSEC").time;
  call("OpenAlarm");
  EXPECT_EQ(rtcRegister(kRtcalm), 0x7F);
  const std::size_t changesBefore = gpb1Changes().size();
  runFor(kSecond + 10 * kMillisecond);
  const Time start = nextStart();
  EXPECT_EQ(newText(), "Stop alarm\r\n");
  EXPECT_GE(start, set + kSecond);
  EXPECT_LE(start, set + kSecond + kLatency);
  EXPECT_EQ(gpb1Changes().size(), changesBefore) << "the buzzer sounded again";
  EXPECT_FALSE(board().gpio().pin('B', 1));
  EXPECT_EQ(board().pwm().read(kTcon, 4) & kTimer1Start, 0u);
  EXPECT_EQ(rtcRegister(kRtcalm), 0x00);
  EXPECT_EQ(board().intc().intmsk() & kRtcBit, kRtcBit);
  EXPECT_TRUE(alarmPhaseStop());
}

// --- the buzzer -----------------------------------------------------------------

TEST_F(RtcFirmware, BuzzerRunAddsTheTimer1DividerBitToTcfg1) {
  board().pwm().write(kTcfg1, 4, 0x00010013);  // MUX4 1/4, MUX1 1/4, MUX0 1/16
  call("BuzzerRun");
  EXPECT_EQ(lastWrite("TCFG1").value, 0x00010033u);
  EXPECT_EQ(board().pwm().read(kTcfg1, 4), 0x00010033u);
  // MUX1 = 3 is 1/16: the tone is half as high as with 1/8.
  runFor(5 * kMillisecond);
  const std::vector<Time> rises = gpb1Rises();
  ASSERT_GE(rises.size(), 3u);
  EXPECT_NEAR(static_cast<double>(rises[2] - rises[1]),
              static_cast<double>(cyclesToTime(211 * 16 * 16, kPclkHz)), 2.0);
}

TEST_F(RtcFirmware, BuzzerStopLeavesGpb1AnOutputDrivenLowAndBuzzerRunRestartsTheTone) {
  board().gpio().write(kGpbcon, 4, 0x00100011);  // GPB0, GPB2, GPB10 outputs
  board().gpio().write(kGpbdat, 4, 0x7FF);       // every latch high, GPB1's too
  call("BuzzerRun");
  EXPECT_EQ(board().gpio().read(kGpbcon, 4), 0x00100019u) << "GPB1 = TOUT1, the other pins kept";
  runFor(kMillisecond);
  ASSERT_FALSE(gpb1Rises().empty()) << "no tone";

  call("BuzzerStop");
  const Time stopped = lastWrite("TCON").time;
  EXPECT_EQ(board().gpio().read(kGpbcon, 4), 0x00100015u) << "GPB1 = output, the other pins kept";
  EXPECT_EQ(board().gpio().read(kGpbdat, 4) & 0x7FF, 0x7FDu);
  EXPECT_FALSE(board().gpio().pin('B', 1));
  EXPECT_EQ(board().pwm().read(kTcon, 4) & kTimer1Start, 0u);
  runFor(10 * kMillisecond);
  for (const PinChange& c : gpb1Changes())
    if (c.time > stopped) ADD_FAILURE() << "GPB1 changed after the stop, at " << toSeconds(c.time);
  EXPECT_FALSE(board().gpio().pin('B', 1));

  // Back to TOUT1 and 210/105: first rise 105 counts after the start, then one a period.
  call("BuzzerRun");
  const Time started = lastWrite("TCON").time;
  EXPECT_EQ(board().gpio().read(kGpbcon, 4), 0x00100019u);
  runFor(2 * kMillisecond);
  std::vector<Time> rises;
  for (Time t : gpb1Rises())
    if (t > started) rises.push_back(t);
  ASSERT_GE(rises.size(), 2u);
  EXPECT_NEAR(static_cast<double>(rises[0] - started), static_cast<double>(cyclesToTime(105 * 128, kPclkHz)), 2.0);
  EXPECT_NEAR(static_cast<double>(rises[1] - rises[0]), static_cast<double>(cyclesToTime(211 * 128, kPclkHz)), 2.0);
}

// --- register access sequences ----------------------------------------------------

const std::vector<std::uint32_t> kNoArgs;
const std::vector<std::uint32_t> kDemoTime{0x08, 0x0A, 0x1E, 0x04, 0x0B, 0x37, 0x30};
const std::vector<std::uint32_t> kDemoAlarm{0x08, 0x0A, 0x1E, 0x0B, 0x37, 0x35};

struct Step {
  const char* function;  // null: nothing
  const std::vector<std::uint32_t>* args = &kNoArgs;
};

struct SequenceCase {
  const char* name;
  Step before;  // run first, not logged
  Step step;
  // One access a line: direction, width in bytes, register, value ("w1 RTCCON 0x1").
  const char* accesses;
};

class AccessSequence : public RtcFirmware, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(AccessSequence, IsExactlyThis) {
  const SequenceCase& c = GetParam();
  if (c.before.function) callAddress(symbol(c.before.function), *c.before.args);
  clearLog();
  callAddress(symbol(c.step.function), *c.step.args);
  std::string seen;
  for (const AccessRecord& r : board().accessLog().records())
    seen += fmt::format("{}{} {} {:#x}\n", r.write ? 'w' : 'r', r.width, r.name ? r.name : "?", r.value);
  EXPECT_EQ(seen, c.accesses);
}

const SequenceCase kSequences[] = {
    {"SetRTCtime", {}, {"SetRTCtime", &kDemoTime},
     "w1 RTCCON 0x1\nw1 BCDYEAR 0x8\nw1 BCDMON 0xa\nw1 BCDDATE 0x1e\nw1 BCDDAY 0x4\nw1 BCDHOUR 0xb\n"
     "w1 BCDMIN 0x37\nw1 BCDSEC 0x30\nw1 RTCCON 0x0\n"},
    {"GetTime", {"SetRTCtime", &kDemoTime}, {"GetTime"},
     "w1 RTCCON 0x1\nr1 BCDYEAR 0x8\nr1 BCDMON 0xa\nr1 BCDDATE 0x1e\nr1 BCDDAY 0x4\nr1 BCDHOUR 0xb\n"
     "r1 BCDMIN 0x37\nr1 BCDSEC 0x30\nw1 RTCCON 0x0\n"},
    {"SetRTCalm", {}, {"SetRTCalm", &kDemoAlarm},
     "w1 RTCCON 0x1\nw1 ALMYEAR 0x8\nw1 ALMMON 0xa\nw1 ALMDATE 0x1e\nw1 ALMHOUR 0xb\nw1 ALMMIN 0x37\n"
     "w1 ALMSEC 0x35\nw1 RTCCON 0x0\n"},
    {"OpenRTC", {}, {"OpenRTC"}, "r1 TICNT 0x0\nw1 TICNT 0xff\nr4 INTMSK 0xffffffff\nw4 INTMSK 0xfffffeff\n"},
    {"CloseRTC", {"OpenRTC"}, {"CloseRTC"},
     "r1 TICNT 0xff\nw1 TICNT 0x7f\nr4 INTMSK 0xfffffeff\nw4 INTMSK 0xffffffff\n"},
    {"OpenAlarm", {}, {"OpenAlarm"},
     "w1 RTCALM 0x7f\nw4 SRCPND 0x40000000\nw4 INTPND 0x40000000\nr4 INTMSK 0xffffffff\n"
     "w4 INTMSK 0xbfffffff\n"},
    {"CloseAlarm", {"OpenAlarm"}, {"CloseAlarm"}, "w1 RTCALM 0x0\nr4 INTMSK 0xbfffffff\nw4 INTMSK 0xffffffff\n"},
    {"BuzzerRun", {}, {"BuzzerRun"},
     "r4 GPBCON 0x0\nw4 GPBCON 0x8\nw4 TCFG0 0xf\nr4 TCFG1 0x0\nw4 TCFG1 0x20\nw4 TCNTB1 0xd2\n"
     "r4 TCNTB1 0xd2\nw4 TCMPB1 0x69\nr4 TCON 0x0\nw4 TCON 0xb00\nr4 TCON 0xb00\nw4 TCON 0x900\n"},
    // GPBDAT reads the pins: GPB1 is the low output, the other inputs read high.
    {"BuzzerStop", {"BuzzerRun"}, {"BuzzerStop"},
     "r4 GPBCON 0x8\nw4 GPBCON 0x4\nr4 GPBDAT 0x7fd\nw4 GPBDAT 0x7fd\nr4 TCON 0x900\nw4 TCON 0x800\n"},
};

INSTANTIATE_TEST_SUITE_P(RtcAndBuzzer, AccessSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3c2440::testing
