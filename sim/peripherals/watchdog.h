// Watchdog timer (0x53000000): a 16-bit down-counter clocked from PCLK through
// an 8-bit prescaler and a divider; at zero it resets the board, requests
// INT_WDT, or both, and reloads from WTDAT.
#pragma once

#include <cstdint>
#include <functional>

#include "peripherals/clock_power.h"
#include "peripherals/interrupt_controller.h"
#include "peripherals/peripheral.h"
#include "peripherals/prescaled_counter.h"
#include "base/scheduler.h"

namespace s3c2440 {

class Watchdog final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x53000000;

  // WTCON fields.
  static constexpr Field kPrescaler{"PRESCALER", 8, 8};
  static constexpr Field kEnable{"ENABLE", 5, 1};
  static constexpr Field kDivision{"CLKSEL", 3, 2};  // divide by 16 << n
  static constexpr Field kInterruptEnable{"INTEN", 2, 1};
  static constexpr Field kResetEnable{"RSTEN", 0, 1};

  Watchdog(Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clock,
           InterruptController& intc);

  // Called when the count reaches 0 with the reset output on: the board resets.
  void setResetListener(std::function<void()> listener) { resetListener_ = std::move(listener); }

  std::uint16_t count() const;  // WTCNT at scheduler.now()
  std::uint32_t wtcon() const;

  // Every reset of the chip puts the watchdog back to its power-on state:
  // running, with its reset output on.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;

 protected:
  std::uint32_t current(const RegisterSpec& r) const override;
  bool beforeWrite(const RegisterSpec& r, std::uint32_t value) override;
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  bool running() const;
  std::uint16_t countAfter(std::uint64_t index) const;
  void rebase();          // fold the count at now into WTCNT, keeping the prescaler phase
  void anchor();          // a fresh count period starts now
  void scheduleTimeout();
  void timeout();
  void pclkChanged();

  Scheduler& scheduler_;
  ClockPower& clock_;
  InterruptController& intc_;
  Event timeoutEvent_;

  // While running, the count is a formula of time: decrement k (k >= 1) is
  // tick k of `ticks_`, and after baseIndex_ decrements the count was the
  // value WTCNT holds. While stopped, WTCNT holds the count.
  PrescaledCounter ticks_;
  std::uint64_t baseIndex_ = 0;
  std::function<void()> resetListener_;
};

}  // namespace s3c2440
