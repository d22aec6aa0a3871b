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
#include "peripherals/prescaled_counter.h"
#include "base/scheduler.h"

namespace s3c2440 {

class PwmTimer final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x51000000;
  static constexpr int kTimers = 5;   // timers 0-4
  static constexpr int kOutputs = 4;  // TOUT0-3; timer 4 has no output

  // TCFG0: the two prescalers and timer 0's dead-zone length.
  static constexpr Field kPrescaler0{"PRESCALER0", 0, 8};  // timers 0 and 1
  static constexpr Field kPrescaler1{"PRESCALER1", 8, 8};  // timers 2, 3 and 4
  static constexpr Field kDeadZoneLength{"DEADZONE", 16, 8};
  // TCFG1: the divider of each timer (0: 1/2 ... 3: 1/16, 4 and up: TCLK) and the DMA request.
  static constexpr Field kMux[kTimers] = {{"MUX0", 0, 4}, {"MUX1", 4, 4}, {"MUX2", 8, 4}, {"MUX3", 12, 4},
                                          {"MUX4", 16, 4}};
  static constexpr Field kDmaMode{"DMA_MODE", 20, 4};
  // TCON: per timer start, manual update, output inverter (timers 0-3) and
  // auto-reload; timer 0's dead-zone enable.
  static constexpr Field kStart[kTimers] = {{"T0_START", 0, 1}, {"T1_START", 8, 1}, {"T2_START", 12, 1},
                                            {"T3_START", 16, 1}, {"T4_START", 20, 1}};
  static constexpr Field kManualUpdate[kTimers] = {{"T0_UPDATE", 1, 1}, {"T1_UPDATE", 9, 1}, {"T2_UPDATE", 13, 1},
                                                   {"T3_UPDATE", 17, 1}, {"T4_UPDATE", 21, 1}};
  static constexpr Field kInverter[kOutputs] = {{"T0_INVERT", 2, 1}, {"T1_INVERT", 10, 1}, {"T2_INVERT", 14, 1},
                                                {"T3_INVERT", 18, 1}};
  static constexpr Field kAutoReload[kTimers] = {{"T0_RELOAD", 3, 1}, {"T1_RELOAD", 11, 1}, {"T2_RELOAD", 15, 1},
                                                 {"T3_RELOAD", 19, 1}, {"T4_RELOAD", 22, 1}};
  static constexpr Field kDeadZoneEnable{"DEADZONE_EN", 4, 1};

  PwmTimer(Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clock,
           InterruptController& intc);

  // TOUT0..3 level at scheduler.now().
  bool tout(int timer) const;
  // Called for each TOUT edge at the edge's virtual time: from the timer's own
  // events for the edges of a running timer, from the register write for
  // edges a write causes (inverter, manual update, reset). `watches` says
  // which outputs the listener cares about now (all when empty): an output it
  // does not watch may be told late, where it has got to, when its timer is
  // caught up. Whoever changes that answer calls watchesChanged().
  void addToutListener(std::function<void(int timer, bool level, Time when)> listener,
                       std::function<bool(int timer)> watches = {});
  void watchesChanged();
  // The live count of timer 0..4: what TCNTOn reads at scheduler.now().
  std::uint16_t count(int timer) const;

  // Every reset stops the timers and puts their outputs at the idle level.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;

 protected:
  std::uint32_t current(const RegisterSpec& r) const override;
  bool beforeWrite(const RegisterSpec& r, std::uint32_t value) override;
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  struct Timer {
    Timer(int n, std::function<void(Time)> action);
    int index;
    // The count and compare registers behind TCNTBn and TCMPBn (the buffers).
    std::uint16_t count = 0;    // at the start of the current period while counting, else held
    std::uint16_t compare = 0;
    bool counting = false;
    bool idle = true;  // output at its idle level: after reset, after a period without reload
    bool level = false;  // TOUT as last reported to the listeners
    // The counter clock, captured when a stretch of counting begins (start,
    // reload with new settings, PCLK change); the current period began
    // `base` counter clocks after its anchor.
    PrescaledCounter clock;
    std::uint64_t base = 0;
    // Periods repeat unseen: the request of the last period end still
    // stands, the next reload loads the same values and the output has no
    // edge. No event comes until the guest clears the request or writes a
    // timer register; `base` is then brought up to the current period.
    bool quiet = false;
    Event event;

    void state(StateIo& io) {
      io(count), io(compare), io(counting), io(idle), io(level);
      io(clock), io(base), io(quiet), io(event);
    }
  };

  std::uint64_t clocksElapsed(const Timer& t, Time when) const;
  Time clockInstant(const Timer& t, std::uint64_t clocks) const;
  // Counts and levels after `k` counter clocks of the current period, and now.
  std::uint64_t elapsedNow(const Timer& t) const;
  std::uint16_t countAfter(const Timer& t, std::uint64_t k) const;
  bool levelAfter(const Timer& t, std::uint64_t k) const;
  std::uint16_t liveCount(const Timer& t) const;
  bool outputLevel(const Timer& t) const;
  std::uint64_t cyclesPerClock(int timer) const;

  void beginCounting(Timer& t);
  void hold(Timer& t);
  void scheduleNext(Timer& t);
  void scheduleAfter(Timer& t, std::uint64_t done);
  bool repeatsUnseen(const Timer& t) const;
  bool onCurrentClock(const Timer& t) const;
  void catchUp(Timer& t);
  void timerEvent(Timer& t);
  void reportEdge(Timer& t);
  void reportEdge(Timer& t, std::uint64_t elapsed);
  void pclkChanged();
  void loadBuffers(Timer& t);
  void tconWritten(std::uint32_t previous);
  void checkDeadZone();
  void checkTcfg1(std::uint32_t value);

  Scheduler& scheduler_;
  ClockPower& clock_;
  InterruptController& intc_;
  std::array<Timer, kTimers> timers_;
  struct ToutListener {
    std::function<void(int, bool, Time)> edge;
    std::function<bool(int)> watches;
  };
  std::vector<ToutListener> toutListeners_;
  bool watched(int timer) const;
};

}  // namespace s3c2440
