#include "peripherals/rtc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "registers.h"

namespace s3c2440 {

bool operator==(const Calendar& a, const Calendar& b) {
  return a.year == b.year && a.month == b.month && a.date == b.date && a.day == b.day &&
         a.hour == b.hour && a.min == b.min && a.sec == b.sec;
}

void PrintTo(const Calendar& c, std::ostream* os) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x-%02x-%02x day %x %02x:%02x:%02x", c.year, c.month, c.date,
                c.day, c.hour, c.min, c.sec);
  *os << text;
}

namespace {

constexpr std::uint32_t kTickBit = 1u << kIntTick, kRtcBit = 1u << kIntRtc;
constexpr Time kTickUnit = kSecond / 128;

// The clock and the first alarm of the demonstration: 2008-10-30 (non-BCD
// month 0x0A, date 0x1E), Wednesday, 11:55:30 (hour 0x0B), alarm at :35.
constexpr Calendar kDemoTime{0x08, 0x0A, 0x1E, 0x04, 0x0B, 0x37, 0x30};

class RtcTest : public ::testing::Test {
 protected:
  RtcTest() { diagnostics.setEcho(false); }

  void write(std::string_view name, std::uint32_t value) { writeRegister(rtc, name, value); }
  std::uint32_t read(std::string_view name) { return readRegister(rtc, name); }

  // The firmware's way: open the time registers, write, close them again.
  void setTime(const Calendar& c) {
    write("RTCCON", 1);
    write("BCDYEAR", c.year);
    write("BCDMON", c.month);
    write("BCDDATE", c.date);
    write("BCDDAY", c.day);
    write("BCDHOUR", c.hour);
    write("BCDMIN", c.min);
    write("BCDSEC", c.sec);
    write("RTCCON", 0);
  }
  void setAlarm(const Calendar& c) {
    write("RTCCON", 1);
    write("ALMYEAR", c.year);
    write("ALMMON", c.month);
    write("ALMDATE", c.date);
    write("ALMHOUR", c.hour);
    write("ALMMIN", c.min);
    write("ALMSEC", c.sec);
    write("RTCCON", 0);
  }
  // The calendar one second after it was set to `c`.
  Calendar secondAfter(const Calendar& c) {
    setTime(c);
    scheduler.advanceTo(rtc.nextSecond());
    return rtc.calendar();
  }
  void clearRequests() { writeRegister(intc, "SRCPND", 0xFFFFFFFF); }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  InterruptController intc{diagnostics};
  Rtc rtc{scheduler, diagnostics, intc};
};

TEST_F(RtcTest, RegistersStartAtTheirResetValues) {
  struct Case { const char* name; std::uint32_t value; };
  for (const Case c : {Case{"RTCCON", 0}, {"TICNT", 0}, {"RTCALM", 0}, {"ALMSEC", 0}, {"ALMMIN", 0},
                       {"ALMHOUR", 0}, {"ALMDATE", 1}, {"ALMMON", 1}, {"ALMYEAR", 0}, {"RTCRST", 0},
                       {"BCDSEC", 0}, {"BCDMIN", 0}, {"BCDHOUR", 0}, {"BCDDATE", 1}, {"BCDDAY", 7},
                       {"BCDMON", 1}, {"BCDYEAR", 0}}) {
    EXPECT_EQ(read(c.name), c.value) << c.name;
  }
  EXPECT_EQ(rtc.nextSecond(), kSecond);
  EXPECT_EQ(rtc.nextTick(), kNever);
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(RtcTest, TickFiresOnePeriodAfterTheEnablingWriteAndEveryPeriodAfter) {
  for (std::uint32_t n : {0u, 63u, 127u}) {
    const Time period = (n + 1) * kTickUnit;
    const Time written = scheduler.now() + 123;
    scheduler.advanceTo(written);
    clearRequests();
    write("TICNT", Rtc::kTickEnable.mask() | n);
    ASSERT_EQ(rtc.nextTick(), written + period) << "n " << n;
    for (Time due : {written + period, written + 2 * period}) {
      scheduler.advanceTo(due - 1);
      EXPECT_EQ(intc.srcpnd() & kTickBit, 0u) << "n " << n;
      scheduler.advanceTo(due);
      EXPECT_EQ(intc.srcpnd() & kTickBit, kTickBit) << "n " << n;
      clearRequests();
    }
  }
}

TEST_F(RtcTest, TicntWriteRestartsTheTickAndBit7StopsIt) {
  write("TICNT", 0xFF);  // one tick a second
  scheduler.advanceTo(kSecond / 2);
  write("TICNT", 0xFF);  // what a second OpenRTC does
  EXPECT_EQ(rtc.nextTick(), kSecond / 2 + kSecond);
  scheduler.advanceTo(kSecond / 2 + kSecond - 1);
  EXPECT_EQ(intc.srcpnd() & kTickBit, 0u);

  write("TICNT", 0x7F);  // enable bit clear, count kept
  EXPECT_EQ(rtc.nextTick(), kNever);
  EXPECT_EQ(read("TICNT"), 0x7Fu);
  scheduler.advanceTo(10 * kSecond);
  EXPECT_EQ(intc.srcpnd() & kTickBit, 0u);
}

TEST_F(RtcTest, AlarmRequestsOnTheSecondItIsDue) {
  struct Case { std::uint32_t rtcalm; Calendar alarm; bool fires; };
  Calendar otherMinute = kDemoTime;
  otherMinute.min = 0x38;
  otherMinute.sec = 0x35;
  Calendar demoAlarm = kDemoTime;
  demoAlarm.sec = 0x35;
  const Case cases[] = {
      {0x7F, demoAlarm, true},     // every field compared, all equal
      {0x3F, demoAlarm, false},    // global enable (bit 6) clear
      {0x41, otherMinute, true},   // only the second compared
      {0x43, otherMinute, false},  // the minute compared too, and it differs
  };
  for (const Case& c : cases) {
    setTime(kDemoTime);
    const Time set = scheduler.now();
    setAlarm(c.alarm);
    write("RTCALM", c.rtcalm);
    clearRequests();
    scheduler.advanceTo(set + 5 * kSecond - 1);
    EXPECT_EQ(intc.srcpnd() & kRtcBit, 0u) << "RTCALM " << c.rtcalm;
    EXPECT_EQ(rtc.calendar().sec, 0x34);
    scheduler.advanceTo(set + 5 * kSecond);
    EXPECT_EQ(rtc.calendar().sec, 0x35);
    EXPECT_EQ(intc.srcpnd() & kRtcBit, c.fires ? kRtcBit : 0u) << "RTCALM " << c.rtcalm;
    clearRequests();
    scheduler.advanceTo(set + 6 * kSecond);
    EXPECT_EQ(intc.srcpnd() & kRtcBit, 0u) << "RTCALM " << c.rtcalm;
    write("RTCALM", 0);
  }
}

TEST_F(RtcTest, CalendarCarriesThroughEveryField) {
  struct Case { const char* what; Calendar before, after; };
  const Case cases[] = {
      {"second", {0x08, 0x10, 0x30, 4, 0x11, 0x55, 0x09}, {0x08, 0x10, 0x30, 4, 0x11, 0x55, 0x10}},
      {"minute", {0x08, 0x10, 0x30, 4, 0x11, 0x55, 0x59}, {0x08, 0x10, 0x30, 4, 0x11, 0x56, 0x00}},
      {"hour", {0x08, 0x10, 0x30, 4, 0x19, 0x59, 0x59}, {0x08, 0x10, 0x30, 4, 0x20, 0x00, 0x00}},
      {"leap Feb 28", {0x08, 0x02, 0x28, 5, 0x23, 0x59, 0x59}, {0x08, 0x02, 0x29, 6, 0, 0, 0}},
      {"leap Feb 29", {0x08, 0x02, 0x29, 6, 0x23, 0x59, 0x59}, {0x08, 0x03, 0x01, 7, 0, 0, 0}},
      {"common Feb 28", {0x09, 0x02, 0x28, 7, 0x23, 0x59, 0x59}, {0x09, 0x03, 0x01, 1, 0, 0, 0}},
      {"2000 is leap", {0x00, 0x02, 0x28, 2, 0x23, 0x59, 0x59}, {0x00, 0x02, 0x29, 3, 0, 0, 0}},
      // the year digits are decimal: 0x10 is 2010 (common), 0x12 is 2012 (leap)
      {"year 0x10", {0x10, 0x02, 0x28, 1, 0x23, 0x59, 0x59}, {0x10, 0x03, 0x01, 2, 0, 0, 0}},
      {"year 0x12", {0x12, 0x02, 0x28, 3, 0x23, 0x59, 0x59}, {0x12, 0x02, 0x29, 4, 0, 0, 0}},
      {"30-day month", {0x09, 0x04, 0x30, 5, 0x23, 0x59, 0x59}, {0x09, 0x05, 0x01, 6, 0, 0, 0}},
      {"31-day month", {0x09, 0x05, 0x30, 7, 0x23, 0x59, 0x59}, {0x09, 0x05, 0x31, 1, 0, 0, 0}},
      {"new year", {0x09, 0x12, 0x31, 5, 0x23, 0x59, 0x59}, {0x10, 0x01, 0x01, 6, 0, 0, 0}},
      {"year 99 -> 00", {0x99, 0x12, 0x31, 6, 0x23, 0x59, 0x59}, {0x00, 0x01, 0x01, 7, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(secondAfter(c.before), c.after) << c.what;
}

// What the demonstration's non-BCD bytes count to: a low nibble that reaches
// 0xA carries into the high nibble, a field wraps only at its BCD maximum.
TEST_F(RtcTest, NonBcdBytesCountUpToTheirBcdMaximum) {
  auto sequence = [&](Calendar c, std::uint8_t Calendar::*field, int steps) {
    std::vector<int> seen{c.*field};
    for (int i = 0; i < steps; ++i) {
      // Put the fields below `field` at their last value so one second reaches it.
      if (field != &Calendar::sec) c.sec = 0x59;
      if (field == &Calendar::hour || field == &Calendar::date || field == &Calendar::month)
        c.min = 0x59;
      if (field == &Calendar::date || field == &Calendar::month) c.hour = 0x23;
      if (field == &Calendar::month) c.date = c.month == 0x11 ? 0x30 : 0x31;  // November: 30
      c = secondAfter(c);
      seen.push_back(c.*field);
    }
    return seen;
  };
  // hour 0x0B: 0x0C..0x0F, then 0x10 (0x0F + 1), on to 0x23, then 0x00
  std::vector<int> hours{0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  for (int h : {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23,
                0x00})
    hours.push_back(h);
  EXPECT_EQ(sequence(kDemoTime, &Calendar::hour, 19), hours);
  // date 0x1E in month 0x0A (a month byte that is no month: 31 days)
  EXPECT_EQ(sequence(kDemoTime, &Calendar::date, 4), (std::vector<int>{0x1E, 0x1F, 0x20, 0x21, 0x22}));
  Calendar lastOfOctober = kDemoTime;
  lastOfOctober.date = 0x30;
  EXPECT_EQ(sequence(lastOfOctober, &Calendar::date, 2), (std::vector<int>{0x30, 0x31, 0x01}));
  // month 0x0A: 0x0B..0x0F, 0x10, 0x11, 0x12, then 0x01 and the year counts
  EXPECT_EQ(sequence(kDemoTime, &Calendar::month, 9),
            (std::vector<int>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x01}));
  EXPECT_EQ(rtc.calendar().year, 0x09);
  // a second 0x5A is past its maximum 0x59: it counts on and carries nothing
  Calendar pastMaximum = kDemoTime;
  pastMaximum.sec = 0x5A;
  EXPECT_EQ(secondAfter(pastMaximum).sec, 0x5B);
  EXPECT_EQ(rtc.calendar().min, kDemoTime.min);
}

TEST_F(RtcTest, TimeRegistersTakeWritesOnlyWhileRtcenIsSet) {
  setTime(kDemoTime);
  const Time nextSecond = rtc.nextSecond();
  scheduler.advanceTo(nextSecond - kSecond / 2);
  write("BCDSEC", 0x12);
  write("ALMMIN", 0x44);
  EXPECT_TRUE(diagnostics.contains("write of 0x12 to BCDSEC ignored: RTCCON bit 0 (RTCEN) is 0"));
  EXPECT_TRUE(diagnostics.contains("write of 0x44 to ALMMIN ignored"));
  EXPECT_EQ(read("BCDSEC"), 0x30u);  // reads work with RTCEN clear
  EXPECT_EQ(read("ALMMIN"), 0x00u);
  EXPECT_EQ(rtc.nextSecond(), nextSecond);  // an ignored write restarts nothing

  // The control registers are not gated.
  write("RTCALM", 0x7F);
  write("TICNT", 0x85);
  EXPECT_EQ(read("RTCALM"), 0x7Fu);
  EXPECT_EQ(read("TICNT"), 0x85u);
}

TEST_F(RtcTest, SettingTheSecondsRestartsTheOneHertzDivider) {
  write("RTCCON", 1);
  scheduler.advanceTo(3 * kSecond / 10);  // 0.3 s: the next second was due at 1 s
  write("BCDSEC", 0x10);
  EXPECT_EQ(rtc.nextSecond(), 3 * kSecond / 10 + kSecond);
  scheduler.advanceTo(kSecond / 2);
  write("BCDMIN", 0x20);  // other fields leave the divider alone
  EXPECT_EQ(rtc.nextSecond(), 3 * kSecond / 10 + kSecond);

  scheduler.advanceTo(3 * kSecond / 10 + kSecond - 1);
  EXPECT_EQ(read("BCDSEC"), 0x10u);
  scheduler.advanceTo(3 * kSecond / 10 + kSecond);
  EXPECT_EQ(read("BCDSEC"), 0x11u);
  EXPECT_EQ(read("BCDMIN"), 0x20u);
}

TEST_F(RtcTest, TestModesAndRoundResetAreReportedAsNotModelled) {
  write("RTCCON", 0x09);
  write("RTCRST", 0x0B);
  ASSERT_EQ(diagnostics.all().size(), 2u);
  for (const auto& d : diagnostics.all()) EXPECT_EQ(d.severity, Severity::Unimplemented);
  EXPECT_TRUE(diagnostics.contains("RTCCON = 0x09"));
  EXPECT_TRUE(diagnostics.contains("RTCRST = 0x0b"));
}

TEST_F(RtcTest, ResetStopsTheTickAndRestoresThePowerOnCalendar) {
  setTime(kDemoTime);
  write("TICNT", 0xFF);
  scheduler.advanceTo(kSecond / 4);
  rtc.reset(ResetCause::PowerOn);
  EXPECT_EQ(rtc.nextTick(), kNever);
  EXPECT_EQ(rtc.nextSecond(), kSecond / 4 + kSecond);
  EXPECT_EQ(rtc.calendar(), (Calendar{0x00, 0x01, 0x01, 0x07, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace s3c2440
