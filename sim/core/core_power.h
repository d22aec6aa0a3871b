// The core's power state beyond its registers: idle (CLKCON IDLE or a
// wait-for-interrupt, until an interrupt request), asleep (powered down
// until a wake-up source resets the chip, core/sleep_control.h), and a
// reset asked for and made at the next instruction boundary.
#pragma once

#include <optional>
#include <utility>

#include "base/state_io.h"
#include "peripherals/peripheral.h"

namespace s3c2440 {

class CorePower {
 public:
  bool idle() const { return idle_; }
  bool asleep() const { return asleep_; }
  // Neither idle nor asleep: the core runs instructions.
  bool awake() const { return !idle_ && !asleep_; }
  void enterIdle() { idle_ = true; }
  void enterSleep() { asleep_ = true; }
  void wake() { idle_ = false; }  // an interrupt request ends idle, masked or not
  void requestReset(ResetCause cause) { resetPending_ = cause; }
  bool resetPending() const { return resetPending_.has_value(); }
  ResetCause takeReset() { return *std::exchange(resetPending_, std::nullopt); }

  void afterReset() {
    idle_ = asleep_ = false;
    resetPending_.reset();
  }
  void state(StateIo& io) {
    io(idle_);
    io(asleep_);
    io(resetPending_);
  }

 private:
  bool idle_ = false, asleep_ = false;
  std::optional<ResetCause> resetPending_;
};

}  // namespace s3c2440
