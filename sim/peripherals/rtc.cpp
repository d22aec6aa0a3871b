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
constexpr Field kRtcconFields[] = {Rtc::kRtcEnable, Rtc::kClockSelect, Rtc::kCountSelect, Rtc::kClockReset};
constexpr Field kTicntFields[] = {Rtc::kTickEnable, Rtc::kTickCount};
constexpr Field kRtcalmFields[] = {Rtc::kAlarmEnable, Rtc::kYearEnable,   Rtc::kMonthEnable, Rtc::kDateEnable,
                                   Rtc::kHourEnable,  Rtc::kMinuteEnable, Rtc::kSecondEnable};
constexpr Field kRtcrstFields[] = {Rtc::kRoundResetEnable, Rtc::kRoundBoundary};

// Byte registers. The calendar registers change only at the second's event,
// so none of them varies between events.
constexpr RegisterSpec byteRegister(const char* name, std::uint32_t offset, std::uint32_t resetValue = 0,
                                    std::span<const Field> fields = {}) {
  return {.name = name, .offset = offset, .width = 1, .resetValue = resetValue, .fields = fields};
}
constexpr RegisterSpec kRegisters[] = {
    byteRegister("RTCCON", 0x40, 0, kRtcconFields), byteRegister("TICNT", 0x44, 0, kTicntFields),
    byteRegister("RTCALM", 0x50, 0, kRtcalmFields),
    byteRegister("ALMSEC", 0x54),       byteRegister("ALMMIN", 0x58),       byteRegister("ALMHOUR", 0x5C),
    byteRegister("ALMDATE", 0x60, 0x01), byteRegister("ALMMON", 0x64, 0x01), byteRegister("ALMYEAR", 0x68),
    byteRegister("RTCRST", 0x6C, 0, kRtcrstFields),
    byteRegister("BCDSEC", 0x70),       byteRegister("BCDMIN", 0x74),       byteRegister("BCDHOUR", 0x78),
    byteRegister("BCDDATE", 0x7C, 0x01), byteRegister("BCDDAY", 0x80, 0x07), byteRegister("BCDMON", 0x84, 0x01),
    byteRegister("BCDYEAR", 0x88),
};

constexpr Time kTickUnit = kSecond / 128;  // exact: 7 812 500 000 ps
// Each comparison RTCALM enables: its enable bit, the alarm field, the calendar field.
constexpr struct { Field enable; Index alarm, clock; } kAlarmFields[] = {
    {Rtc::kSecondEnable, kAlmsec, kBcdsec},   {Rtc::kMinuteEnable, kAlmmin, kBcdmin},
    {Rtc::kHourEnable, kAlmhour, kBcdhour},   {Rtc::kDateEnable, kAlmdate, kBcddate},
    {Rtc::kMonthEnable, kAlmmon, kBcdmon},    {Rtc::kYearEnable, kAlmyear, kBcdyear},
};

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
    : Peripheral("RTC", kBase, 0x1000, diagnostics),
      scheduler_(scheduler),
      intc_(intc),
      secondEvent_("rtc second", [this](Time t) { secondElapsed(t); }),
      tickEvent_("rtc tick", [this](Time t) { tickElapsed(t); }) {
  defineRegisters(kRegisters);
  reset(ResetCause::PowerOn);
}

std::uint32_t& Rtc::field(int index) { return reg(kRegisters[index]); }
std::uint32_t Rtc::field(int index) const { return reg(kRegisters[index]); }

Calendar Rtc::calendar() const {
  auto byte = [this](int index) { return static_cast<std::uint8_t>(field(index)); };
  return {byte(kBcdyear), byte(kBcdmon), byte(kBcddate), byte(kBcdday),
          byte(kBcdhour), byte(kBcdmin), byte(kBcdsec)};
}

// Power-on: the 1 Hz divider starts now, the tick is off.
void Rtc::reset(ResetCause cause) {
  if (cause != ResetCause::PowerOn) return;
  Peripheral::reset(cause);
  scheduler_.cancel(tickEvent_);
  scheduler_.schedule(secondEvent_, scheduler_.now() + kSecond);
}

Time Rtc::tickPeriod() const { return (kTickCount.get(field(kTicnt)) + 1) * kTickUnit; }

void Rtc::secondElapsed(Time t) {
  countSecond();
  if (alarmMatches()) {
    intc_.request(kIntRtc);
    if (alarmListener_) alarmListener_();
  }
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
  if (!kAlarmEnable.get(rtcalm)) return false;
  for (const auto& f : kAlarmFields)
    if (f.enable.get(rtcalm) && field(f.alarm) != field(f.clock)) return false;
  return true;
}

// Decision: RTCEN (RTCCON bit 0) opens the time and alarm registers to CPU
// writes; a write while it is 0 is ignored and reported. Reads always work.
bool Rtc::beforeWrite(const RegisterSpec& r, std::uint32_t value) {
  if (!timeRegister(static_cast<int>(&r - kRegisters)) || kRtcEnable.get(field(kRtccon))) return true;
  diagnostics_.guestError(name(), fmt::format("write of {:#04x} to {} ignored: RTCCON bit 0 (RTCEN) is 0 "
                                              "(RTCCON {:#04x}); set it before writing the time or alarm",
                                              value, r.name, field(kRtccon)));
  return false;
}

void Rtc::onWrite(const RegisterSpec& r, std::uint32_t value, std::uint32_t) {
  switch (&r - kRegisters) {
    case kRtccon:
      if (value & (kClockSelect.mask() | kCountSelect.mask() | kClockReset.mask()))
        diagnostics_.unimplemented(
            name(), fmt::format("RTCCON = {:#04x}: the test modes of bits 3:1 (clock select, "
                                "counter select, clock reset) are not modelled; the calendar "
                                "counts on once a second",
                                value));
      break;
    case kTicnt:
      // Decision: the tick counter restarts from n at every write, so the
      // first tick comes one whole period after the write that enables it.
      if (kTickEnable.get(value))
        scheduler_.schedule(tickEvent_, scheduler_.now() + tickPeriod());
      else
        scheduler_.cancel(tickEvent_);
      break;
    case kRtcrst:
      if (kRoundResetEnable.get(value))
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

void Rtc::state(StateIo& io) {
  Peripheral::state(io);
  io(secondEvent_);
  io(tickEvent_);
}

}  // namespace s3c2440
