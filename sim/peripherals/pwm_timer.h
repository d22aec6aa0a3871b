// PWM timers (0x51000000): five 16-bit down-counters clocked from PCLK
// through two 8-bit prescalers and a divider per timer, with double-buffered
// count and compare registers, manual update, auto-reload and an interrupt
// request at the end of every period. Timers 0-3 drive the outputs TOUT0-3.
// Counts and output levels are formulas of time; events come only at output
// edges and period ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripherals/clock_power.h"
#include "peripherals/interrupt_controller.h"
#include "peripherals/peripheral.h"
#include "core/scheduler.h"

namespace s3c2440 {

class PwmTimer final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x51000000;
  static constexpr int kTimers = 5;   // timers 0-4
  static constexpr int kOutputs = 4;  // TOUT0-3; timer 4 has no output

  PwmTimer(Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clock,
           InterruptController& intc);

  // TOUT0..3 level at scheduler.now().
  bool tout(int timer) const;
  // Called for each TOUT edge at the edge's virtual time: from the timer's own
  // events for the edges of a running timer, from the register write for
  // edges a write causes (inverter, manual update, reset).
  void addToutListener(std::function<void(int timer, bool level, Time when)> listener) {
    toutListeners_.push_back(std::move(listener));
  }
  // The live count of timer 0..4: what TCNTOn reads at scheduler.now().
  std::uint16_t count(int timer) const;

  void reset() override;

 protected:
  std::uint32_t readRegister(const RegisterSpec& reg) override;
  void writeRegister(const RegisterSpec& reg, std::uint32_t value) override;

 private:
  struct Timer {
    Timer(int n, std::function<void(Time)> action);
    int index;
    std::uint16_t countBuffer = 0, compareBuffer = 0;  // TCNTBn, TCMPBn
    std::uint16_t count = 0;    // the count register at `anchor` while counting, else held
    std::uint16_t compare = 0;  // the compare register
    bool counting = false;
    bool idle = true;  // output at its idle level: after reset, after a period without reload
    bool level = false;  // TOUT as last reported to the listeners
    // Captured when a stretch of counting begins (start, reload with new
    // settings, PCLK change); `base` counter clocks after `anchor` the
    // current period began.
    Time anchor = 0;
    std::uint64_t base = 0;
    std::uint64_t pclkHz = 1;
    std::uint64_t clockCycles = 2;  // PCLK cycles per counter clock
    Event event;
  };

  std::uint64_t clocksElapsed(const Timer& t, Time when) const;
  Time clockInstant(const Timer& t, std::uint64_t clocks) const;
  std::uint16_t liveCount(const Timer& t) const;
  bool outputLevel(const Timer& t) const;
  std::uint64_t cyclesPerClock(int timer) const;

  void beginCounting(Timer& t);
  void hold(Timer& t);
  void scheduleNext(Timer& t);
  void timerEvent(Timer& t);
  void reportEdge(Timer& t);
  void pclkChanged();
  void writeTcon(std::uint32_t value);
  void checkDeadZone();
  void checkTcfg1(std::uint32_t value);
  std::uint16_t checked16(const RegisterSpec& reg, std::uint32_t value);

  Scheduler& scheduler_;
  ClockPower& clock_;
  InterruptController& intc_;
  std::uint32_t tcfg0_ = 0, tcfg1_ = 0, tcon_ = 0;
  std::array<Timer, kTimers> timers_;
  std::vector<std::function<void(int, bool, Time)>> toutListeners_;
};

}  // namespace s3c2440
