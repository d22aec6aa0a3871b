// Sleep mode of the chip's power management. CLKCON SLEEP cuts the power of
// the core and of every block outside the alive part (which keeps the RTC,
// the GPIO pads with their configuration and wake-up detectors, and the
// GSTATUS registers); board time runs on, the RTC counting. A wake-up source
// -- EINT0-15 on a pin given to its external interrupt, or the RTC alarm --
// then starts a wake-up reset: GSTATUS2 bit 1 set, GSTATUS3/4 kept, the
// core at the reset vector. SDRAM keeps its contents only if the memory
// controller had it in self refresh as the chip went to sleep; otherwise it
// reads kLostSdramPattern afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/virtual_time.h"
#include "peripherals/peripheral.h"

namespace s3c2440 {

class Board;

struct SleepInterval {
  Time start;
  Time end = kNever;  // kNever while asleep
  bool sdramKept;     // SDRAM was in self refresh through it
  std::string wokenBy;  // "RTC alarm", "EINT0", ...
  void state(StateIo& io) { io(start), io(end), io(sdramKept), io(wokenBy); }
};

class SleepControl {
 public:
  static constexpr std::uint32_t kLostSdramPattern = 0xBAADF00D;

  explicit SleepControl(Board& board) : board_(board) {}
  SleepControl(const SleepControl&) = delete;
  SleepControl& operator=(const SleepControl&) = delete;

  // CLKCON SLEEP was written, at the scheduler's now: powers the blocks
  // outside the alive part down (each as after a reset) and stops the core.
  void enter();
  // A wake-up source saw its event; wakes the chip if it sleeps.
  void wakeUpSource(int source, std::string name);
  // EINTn saw its event: EINT0-15 wake the chip, EINT16-23 do not.
  void externalInterrupt(int eint);
  // Around the chip's reset: a wake-up loses SDRAM unless it was kept, and
  // (after the blocks' reset) sets its source's pending bit. Any reset ends sleep.
  void beforeReset(ResetCause cause);
  void afterReset(ResetCause cause);

  bool asleep() const { return asleep_; }
  // Some wake-up source is set up: the RTC alarm enabled, or a pin of EINT0-15 given to it.
  bool canWake() const;
  const std::vector<SleepInterval>& intervals() const { return intervals_; }
  // Whether the chip sleeps, what is waking it, and the intervals so far.
  void state(StateIo& io);
  // Called with the instant and the new state at every entry and wake-up.
  void addListener(std::function<void(Time, bool asleep)> listener) { listeners_.push_back(std::move(listener)); }

 private:
  Board& board_;
  bool asleep_ = false, waking_ = false;
  int wakeSource_ = -1;
  std::vector<SleepInterval> intervals_;
  std::vector<std::function<void(Time, bool)>> listeners_;
};

}  // namespace s3c2440
