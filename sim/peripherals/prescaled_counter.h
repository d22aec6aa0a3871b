// The clock of a down-counter fed through a prescaler and a divider: one tick
// every `cyclesPerTick` cycles of a source clock of `sourceHz`, counted from
// an anchor instant. The watchdog and the PWM timers count on it; a running
// count is a formula of time, never an event per tick.
#pragma once

#include <cstdint>

#include "base/virtual_time.h"

namespace s3c2440 {

class PrescaledCounter {
 public:
  PrescaledCounter() = default;
  PrescaledCounter(Time anchor, std::uint64_t sourceHz, std::uint64_t cyclesPerTick)
      : anchor_(anchor), sourceHz_(sourceHz), cyclesPerTick_(cyclesPerTick) {}

  Time anchor() const { return anchor_; }
  std::uint64_t sourceHz() const { return sourceHz_; }
  std::uint64_t cyclesPerTick() const { return cyclesPerTick_; }

  // Whole ticks since the anchor at `t` (t >= anchor).
  std::uint64_t ticksAt(Time t) const {
    const auto cycles = static_cast<unsigned __int128>(t - anchor_) * sourceHz_;
    return static_cast<std::uint64_t>(cycles / (static_cast<unsigned __int128>(cyclesPerTick_) * kSecond));
  }

  // Tick k comes at the first picosecond by which k * cyclesPerTick whole
  // source cycles have passed (rounded up), so a read at that instant sees
  // it and one a picosecond earlier does not. Counting every tick from one
  // anchor keeps rounding from piling up.
  Time tickInstant(std::uint64_t k) const {
    const auto scaled = static_cast<unsigned __int128>(k) * cyclesPerTick_ * kSecond;
    return anchor_ + static_cast<Time>((scaled + sourceHz_ - 1) / sourceHz_);
  }

 private:
  Time anchor_ = 0;
  std::uint64_t sourceHz_ = 1;
  std::uint64_t cyclesPerTick_ = 1;
};

}  // namespace s3c2440
