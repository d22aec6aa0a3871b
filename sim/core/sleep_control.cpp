#include "core/sleep_control.h"

#include <fmt/format.h>

#include "core/board.h"

namespace s3c2440 {

void SleepControl::enter() {
  if (asleep_) return;
  Scheduler& scheduler = board_.scheduler();
  const MemoryController& memctl = board_.memctl();
  asleep_ = true;
  intervals_.push_back({scheduler.now(), kNever, memctl.sdramReady() && memctl.selfRefresh(), {}});
  board_.diagnostics().info("power", intervals_.back().sdramKept
                                         ? "sleep: SDRAM kept in self refresh"
                                         : "sleep without SDRAM in self refresh: its contents are lost");
  // Without power a block holds nothing and does nothing: each is put in its
  // reset state, and the watchdog, which runs from reset, is stopped as
  // well (its clock is off).
  for (Peripheral* device : board_.devices())
    if (device != &board_.gpio() && device != &board_.rtc()) device->reset(ResetCause::WakeUp);
  board_.watchdog().write(0x00, 4, 0);  // WTCON
  board_.executor().enterSleep();
  for (auto& listener : listeners_) listener(scheduler.now(), true);
  // A level-mode wake-up line already at its level wakes the chip at once.
  const std::uint32_t levels = board_.gpio().levelRequests() & 0xFFFF;
  for (int eint = 0; eint < 16; ++eint)
    if ((levels >> eint) & 1) return externalInterrupt(eint);
}

void SleepControl::externalInterrupt(int eint) {
  if (eint >= 16) return;
  wakeUpSource(eint < 4 ? kIntEint0 + eint : (eint < 8 ? kIntEint4To7 : kIntEint8To23),
               fmt::format("EINT{} line", eint));
}

void SleepControl::wakeUpSource(int source, std::string name) {
  if (!asleep_ || waking_) return;
  waking_ = true;
  wakeSource_ = source;
  intervals_.back().end = board_.scheduler().now();
  intervals_.back().wokenBy = std::move(name);
  board_.diagnostics().info("power", fmt::format("woken from sleep by the {}", intervals_.back().wokenBy));
  board_.executor().requestReset(ResetCause::WakeUp);
}

void SleepControl::beforeReset(ResetCause cause) {
  if (asleep_ && cause == ResetCause::WakeUp && !intervals_.back().sdramKept)
    board_.memory().fillSdram(kLostSdramPattern);
}

// The wake-up source's SRCPND bit survives the reset (EINT0-3, the RTC
// alarm), so resumed code can tell what woke it. EINT4-15 would show in
// EINTPEND when unmasked there before sleep; that bit is not kept.
void SleepControl::afterReset(ResetCause cause) {
  if (!asleep_) return;
  const Time now = board_.scheduler().now();
  if (!waking_) {
    intervals_.back().end = now;
    intervals_.back().wokenBy = resetCauseName(cause);
  } else if (wakeSource_ == kIntRtc || (wakeSource_ >= kIntEint0 && wakeSource_ < kIntEint0 + 4)) {
    board_.intc().request(wakeSource_);
  }
  asleep_ = waking_ = false;
  for (auto& listener : listeners_) listener(now, false);
}

bool SleepControl::canWake() const {
  Rtc& rtc = board_.rtc();
  if (Rtc::kAlarmEnable.get(rtc.peek(*rtc.findRegister("RTCALM")))) return true;
  for (int eint = 0; eint < 16; ++eint)
    if (board_.gpio().externalInterruptPin(eint)) return true;
  return false;
}

void SleepControl::state(StateIo& io) {
  io(asleep_);
  io(waking_);
  io(wakeSource_);
  io(intervals_);
}

}  // namespace s3c2440
