#include "peripherals/rtc.h"

#include <fmt/format.h>

namespace s3c2440 {

namespace {

// Places in the register list, in the order of the chip's manual.
enum Index : int {
  kRtccon, kTicnt, kRtcalm,
  kAlmsec, kAlmmin, kAlmhour, kAlmdate, kAlmmon, kAlmyear,
  kRtcrst,
  kBcdsec, kBcdmin, kBcdhour, kBcddate, kBcdday, kBcdmon, kBcdyear,
};

// Decision: the calendar powers on at 2000-01-01 00:00:00, a Saturday
// (BCDDAY 7, with 1 = Sunday), the first instant the two year digits can
// show. The firmware sets the clock before it reads it.
constexpr RegisterSpec kRegisters[] = {
    {"RTCCON", 0x40, 1, 0x00},  {"TICNT", 0x44, 1, 0x00},   {"RTCALM", 0x50, 1, 0x00},
    {"ALMSEC", 0x54, 1, 0x00},  {"ALMMIN", 0x58, 1, 0x00},  {"ALMHOUR", 0x5C, 1, 0x00},
    {"ALMDATE", 0x60, 1, 0x01}, {"ALMMON", 0x64, 1, 0x01},  {"ALMYEAR", 0x68, 1, 0x00},
    {"RTCRST", 0x6C, 1, 0x00},
    {"BCDSEC", 0x70, 1, 0x00},  {"BCDMIN", 0x74, 1, 0x00},  {"BCDHOUR", 0x78, 1, 0x00},
    {"BCDDATE", 0x7C, 1, 0x01}, {"BCDDAY", 0x80, 1, 0x07},  {"BCDMON", 0x84, 1, 0x01},
    {"BCDYEAR", 0x88, 1, 0x00},
};

// RTCCON
constexpr std::uint32_t kRtcEnable = 1u << 0;
constexpr std::uint32_t kRtcconTestModes = 0x0E;  // CLKSEL, CNTSEL, CLKRST
// TICNT
constexpr std::uint32_t kTickEnable = 1u << 7, kTickCount = 0x7F;
constexpr Time kTickUnit = kSecond / 128;  // exact: 7 812 500 000 ps
// RTCALM: bit 6 enables the alarm, bits 5..0 the comparison of one field each.
constexpr std::uint32_t kAlarmEnable = 1u << 6;
constexpr struct { std::uint32_t enable; Index alarm, clock; } kAlarmFields[] = {
    {1u << 0, kAlmsec, kBcdsec},   {1u << 1, kAlmmin, kBcdmin}, {1u << 2, kAlmhour, kBcdhour},
    {1u << 3, kAlmdate, kBcddate}, {1u << 4, kAlmmon, kBcdmon}, {1u << 5, kAlmyear, kBcdyear},
};
// RTCRST
constexpr std::uint32_t kRoundResetEnable = 1u << 3;

bool timeRegister(int index) {
  return (index >= kAlmsec && index <= kAlmyear) || (index >= kBcdsec && index <= kBcdyear);
}

// One count of a calendar field. A field wraps to `first` and carries only
// when it equals its BCD maximum exactly. Decision for bytes that are not BCD:
// the low nibble counts on; when it reaches 0xA it becomes 0 and the high
// nibble counts (0x09 -> 0x10, 0x0B -> 0x0C, 0x0F -> 0x10); past 0xF9 the
// byte rolls over to 0x00 without a carry. Returns whether the field carried.
bool count(std::uint32_t& value, std::uint32_t maximum, std::uint32_t first) {
  if (value == maximum) {
    value = first;
    return true;
  }
  std::uint32_t next = (value + 1) & 0xFF;
  if ((next & 0xF) == 0xA) next = ((next & 0xF0) + 0x10) & 0xFF;
  value = next;
  return false;
}

// Year 0x00 is 2000, so a year is leap when its two digits are a multiple of
// four (2000 itself is one). A nibble above 9 counts as its value, so 0x0A is 10.
bool leapYear(std::uint32_t year) { return ((year >> 4) * 10 + (year & 0xF)) % 4 == 0; }

// Decision: a month byte that is not a month (0x00, 0x0A, 0x13...) has 31 days.
std::uint32_t lastDate(std::uint32_t month, std::uint32_t year) {
  switch (month) {
    case 0x02: return leapYear(year) ? 0x29 : 0x28;
    case 0x04: case 0x06: case 0x09: case 0x11: return 0x30;
    default: return 0x31;
  }
}

}  // namespace

Rtc::Rtc(Scheduler& scheduler, Diagnostics& diagnostics, InterruptController& intc)
    : Peripheral("rtc", kBase, 0x1000, diagnostics),
      scheduler_(scheduler),
      intc_(intc),
      registers_(kRegisters),
      secondEvent_("rtc second", [this](Time t) { secondElapsed(t); }),
      tickEvent_("rtc tick", [this](Time t) { tickElapsed(t); }) {
  defineRegisters(kRegisters);
  reset();
}

std::uint32_t& Rtc::field(int index) { return registers_[kRegisters[index]]; }
std::uint32_t Rtc::field(int index) const { return registers_[kRegisters[index]]; }

Calendar Rtc::calendar() const {
  auto byte = [this](int index) { return static_cast<std::uint8_t>(field(index)); };
  return {byte(kBcdyear), byte(kBcdmon), byte(kBcddate), byte(kBcdday),
          byte(kBcdhour), byte(kBcdmin), byte(kBcdsec)};
}

// Power-on: the 1 Hz divider starts now, the tick is off.
void Rtc::reset() {
  registers_.reset();
  scheduler_.cancel(tickEvent_);
  scheduler_.schedule(secondEvent_, scheduler_.now() + kSecond);
}

Time Rtc::tickPeriod() const { return ((field(kTicnt) & kTickCount) + 1) * kTickUnit; }

void Rtc::secondElapsed(Time t) {
  countSecond();
  if (alarmMatches()) intc_.request(kIntRtc);
  scheduler_.schedule(secondEvent_, t + kSecond);
}

void Rtc::tickElapsed(Time t) {
  intc_.request(kIntTick);
  scheduler_.schedule(tickEvent_, t + tickPeriod());
}

// Seconds carry into minutes, minutes into hours, hours into the date and the
// weekday (7 -> 1), the last date of the month into the month, December into
// the year, and year 0x99 wraps to 0x00.
void Rtc::countSecond() {
  if (!count(field(kBcdsec), 0x59, 0x00)) return;
  if (!count(field(kBcdmin), 0x59, 0x00)) return;
  if (!count(field(kBcdhour), 0x23, 0x00)) return;
  count(field(kBcdday), 0x07, 0x01);
  if (!count(field(kBcddate), lastDate(field(kBcdmon), field(kBcdyear)), 0x01)) return;
  if (!count(field(kBcdmon), 0x12, 0x01)) return;
  count(field(kBcdyear), 0x99, 0x00);
}

// Compared when the calendar counts a second; a CPU write to the time
// registers does not trigger a comparison. With no field enabled, every
// second matches.
bool Rtc::alarmMatches() const {
  const std::uint32_t rtcalm = field(kRtcalm);
  if (!(rtcalm & kAlarmEnable)) return false;
  for (const auto& f : kAlarmFields)
    if ((rtcalm & f.enable) && field(f.alarm) != field(f.clock)) return false;
  return true;
}

std::uint32_t Rtc::readRegister(const RegisterSpec& reg) { return registers_[reg]; }

void Rtc::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  const int index = static_cast<int>(&reg - kRegisters);
  // Decision: RTCEN (RTCCON bit 0) opens the time and alarm registers to CPU
  // writes; a write while it is 0 is ignored and reported. Reads always work.
  if (timeRegister(index) && !(field(kRtccon) & kRtcEnable)) {
    diagnostics_.guestError(
        name(), fmt::format("write of {:#04x} to {} ignored: RTCCON bit 0 (RTCEN) is 0 "
                            "(RTCCON {:#04x}); set it before writing the time or alarm",
                            value, reg.name, field(kRtccon)));
    return;
  }
  registers_[reg] = value;
  switch (index) {
    case kRtccon:
      if (value & kRtcconTestModes)
        diagnostics_.unimplemented(
            name(), fmt::format("RTCCON = {:#04x}: the test modes of bits 3:1 (clock select, "
                                "counter select, clock reset) are not modelled; the calendar "
                                "counts on once a second",
                                value));
      break;
    case kTicnt:
      // Decision: the tick counter restarts from n at every write, so the
      // first tick comes one whole period after the write that enables it.
      if (value & kTickEnable)
        scheduler_.schedule(tickEvent_, scheduler_.now() + tickPeriod());
      else
        scheduler_.cancel(tickEvent_);
      break;
    case kRtcrst:
      if (value & kRoundResetEnable)
        diagnostics_.unimplemented(
            name(), fmt::format("RTCRST = {:#04x}: the round reset of the seconds is not "
                                "modelled; the seconds count on",
                                value));
      break;
    case kBcdsec:
      // Decision: setting the seconds restarts the 1 Hz divider, so the clock
      // shows this second for exactly one second.
      scheduler_.schedule(secondEvent_, scheduler_.now() + kSecond);
      break;
    default:
      break;
  }
}

}  // namespace s3c2440
