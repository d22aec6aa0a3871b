// Watchdog timer (0x53000000): a 16-bit down-counter clocked from PCLK through
// an 8-bit prescaler and a divider; at zero it resets the board, requests
// INT_WDT, or both, and reloads from WTDAT.
#pragma once

#include <cstdint>
#include <functional>

#include "peripherals/clock_power.h"
#include "peripherals/interrupt_controller.h"
#include "peripherals/peripheral.h"
#include "core/scheduler.h"

namespace s3c2440 {

class Watchdog final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x53000000;

  Watchdog(Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clock,
           InterruptController& intc);

  // Called when the count reaches 0 with the reset output on: the board resets.
  void setResetListener(std::function<void()> listener) { resetListener_ = std::move(listener); }

  std::uint16_t count() const;  // WTCNT at scheduler.now()
  std::uint32_t wtcon() const { return wtcon_; }
  std::uint32_t wtdat() const { return wtdat_; }

  void reset() override;

 protected:
  std::uint32_t readRegister(const RegisterSpec& reg) override;
  void writeRegister(const RegisterSpec& reg, std::uint32_t value) override;

 private:
  bool running() const;
  std::uint64_t decrementsAt(Time t) const;       // since the anchor
  Time decrementTime(std::uint64_t index) const;  // instant of decrement `index`
  std::uint16_t countAfter(std::uint64_t index) const;
  void rebase();          // fold the count at now into the base, keeping the prescaler phase
  void anchor();          // a fresh count period starts now
  void scheduleTimeout();
  void timeout();
  void pclkChanged();

  Scheduler& scheduler_;
  ClockPower& clock_;
  InterruptController& intc_;
  Event timeoutEvent_;
  std::uint32_t wtcon_ = 0, wtdat_ = 0;

  // While running, the count is a formula of time: decrement k (k >= 1) comes
  // k * periodCycles_ PCLK cycles after anchorTime_, and after baseIndex_
  // decrements the count was baseCount_. While stopped, baseCount_ is the count.
  Time anchorTime_ = 0;
  std::uint64_t pclkHz_ = 0;
  std::uint64_t periodCycles_ = 0;
  std::uint64_t baseIndex_ = 0;
  std::uint16_t baseCount_ = 0;
  std::uint64_t timeoutIndex_ = 0;  // the decrement the pending event stands for
  std::function<void()> resetListener_;
};

}  // namespace s3c2440
