// Real-time clock (0x57000000, byte registers): a BCD calendar counted once a
// second and a tick interrupt every (n+1)/128 s, both from the 32.768 kHz
// crystal, and an alarm compared at each second. One event per calendar
// second and one per tick period while the tick is enabled; nothing polls and
// nothing reads the host clock.
#pragma once

#include <cstdint>
#include <functional>

#include "peripherals/interrupt_controller.h"
#include "peripherals/peripheral.h"

namespace s3c2440 {

struct Calendar {
  std::uint8_t year, month, date, day, hour, min, sec;  // raw register bytes
};

class Rtc final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x57000000;

  // RTCCON: RTCEN opens the time registers to writes; the others are test modes.
  static constexpr Field kRtcEnable{"RTCEN", 0, 1}, kClockSelect{"CLKSEL", 1, 1}, kCountSelect{"CNTSEL", 2, 1},
                         kClockReset{"CLKRST", 3, 1};
  // TICNT
  static constexpr Field kTickEnable{"TICK_INT_ENABLE", 7, 1}, kTickCount{"TICK_COUNT", 0, 7};
  // RTCALM: the global enable and the comparison of each field.
  static constexpr Field kAlarmEnable{"ALMEN", 6, 1}, kYearEnable{"YEAREN", 5, 1}, kMonthEnable{"MONREN", 4, 1},
                         kDateEnable{"DATEEN", 3, 1}, kHourEnable{"HOUREN", 2, 1}, kMinuteEnable{"MINEN", 1, 1},
                         kSecondEnable{"SECEN", 0, 1};
  // RTCRST
  static constexpr Field kRoundResetEnable{"SRSTEN", 3, 1}, kRoundBoundary{"SECCR", 0, 3};

  Rtc(Scheduler& scheduler, Diagnostics& diagnostics, InterruptController& intc);

  Calendar calendar() const;
  Time nextSecond() const { return secondEvent_.due(); }  // the next calendar second
  Time nextTick() const { return tickEvent_.due(); }      // kNever while TICNT bit 7 is clear
  // Called when the alarm matches, as INT_RTC is requested: the alarm also
  // wakes the chip from sleep.
  void setAlarmListener(std::function<void()> listener) { alarmListener_ = std::move(listener); }

  // The RTC runs from its own battery-backed supply: only a power-on reset
  // restarts it; through the other resets it keeps its registers and counts on.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;

 protected:
  bool beforeWrite(const RegisterSpec& r, std::uint32_t value) override;
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  std::uint32_t& field(int index);  // a register by its place in the register list
  std::uint32_t field(int index) const;
  Time tickPeriod() const;
  void secondElapsed(Time t);
  void tickElapsed(Time t);
  void countSecond();
  bool alarmMatches() const;

  Scheduler& scheduler_;
  InterruptController& intc_;
  Event secondEvent_;
  Event tickEvent_;
  std::function<void()> alarmListener_;
};

}  // namespace s3c2440
