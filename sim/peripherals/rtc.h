// Real-time clock (0x57000000, byte registers): a BCD calendar counted once a
// second and a tick interrupt every (n+1)/128 s, both from the 32.768 kHz
// crystal, and an alarm compared at each second. One event per calendar
// second and one per tick period while the tick is enabled; nothing polls and
// nothing reads the host clock.
#pragma once

#include <cstdint>

#include "peripherals/interrupt_controller.h"
#include "peripherals/peripheral.h"

namespace s3c2440 {

struct Calendar {
  std::uint8_t year, month, date, day, hour, min, sec;  // raw register bytes
};

class Rtc final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x57000000;

  Rtc(Scheduler& scheduler, Diagnostics& diagnostics, InterruptController& intc);

  Calendar calendar() const;
  Time nextSecond() const { return secondEvent_.due(); }  // the next calendar second
  Time nextTick() const { return tickEvent_.due(); }      // kNever while TICNT bit 7 is clear

  void reset() override;

 protected:
  std::uint32_t readRegister(const RegisterSpec& reg) override;
  void writeRegister(const RegisterSpec& reg, std::uint32_t value) override;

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
  RegisterFile registers_;
  Event secondEvent_;
  Event tickEvent_;
};

}  // namespace s3c2440
