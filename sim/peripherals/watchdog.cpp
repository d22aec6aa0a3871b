#include "peripherals/watchdog.h"

#include <fmt/format.h>

#include <algorithm>

namespace s3c2440 {

namespace {

constexpr std::uint32_t kWtconReset = 0x8021;  // prescaler 128, division 16, running, reset on
constexpr std::uint32_t kCountReset = 0x8000;

constexpr std::uint32_t kResetEnable = 1u << 0;
constexpr std::uint32_t kInterruptEnable = 1u << 2;
constexpr std::uint32_t kEnable = 1u << 5;
constexpr std::uint32_t kTimingBits = 0xFF18;  // prescaler 15:8, division 4:3

constexpr RegisterSpec kRegisters[] = {
    {"WTCON", 0x00, 4, kWtconReset},
    {"WTDAT", 0x04, 4, kCountReset},
    {"WTCNT", 0x08, 4, kCountReset},
};

std::uint64_t periodCyclesOf(std::uint32_t wtcon) {
  const std::uint64_t prescaler = (wtcon >> 8) & 0xFF;
  const std::uint64_t division = 16u << ((wtcon >> 3) & 3);
  return (prescaler + 1) * division;
}

}  // namespace

// Model of the count, chosen where the manual leaves it open:
// - The decrement that takes the count to 0 (or finds it at 0) is the
//   time-out: at that instant the reset and the interrupt happen, if enabled,
//   and WTCNT reloads from WTDAT. WTCNT therefore never reads 0 unless WTDAT
//   is 0, and time-outs come WTDAT counts apart (every count when WTDAT is 0).
// - Enabling the counter, changing its prescaler or division, or a change of
//   PCLK starts a fresh count period at that instant: the prescaler restarts
//   and the part of a period already run is dropped. Writing WTCNT or WTDAT
//   keeps the prescaler's phase.
// - Stopping keeps the count where it is; a restart counts on from it.
// The count is computed from time; the one event is the next time-out, and
// only while the reset or the interrupt output is on.
Watchdog::Watchdog(Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clock,
                   InterruptController& intc)
    : Peripheral("wdt", kBase, 0x1000, diagnostics),
      scheduler_(scheduler),
      clock_(clock),
      intc_(intc),
      timeoutEvent_("wdt timeout", [this](Time) { timeout(); }) {
  defineRegisters(kRegisters);
  clock_.addClockListener([this] { pclkChanged(); });
  reset();
}

void Watchdog::reset() {
  wtcon_ = kWtconReset;
  wtdat_ = kCountReset;
  baseCount_ = kCountReset;
  anchor();
  scheduleTimeout();
}

bool Watchdog::running() const { return (wtcon_ & kEnable) != 0; }

// Decrement k comes once k * periodCycles_ whole PCLK cycles have passed, so
// its instant is rounded up to the picosecond.
std::uint64_t Watchdog::decrementsAt(Time t) const {
  return timeToCycles(t - anchorTime_, pclkHz_) / periodCycles_;
}

Time Watchdog::decrementTime(std::uint64_t index) const {
  const auto scaled = static_cast<unsigned __int128>(index) * periodCycles_ * kSecond;
  return anchorTime_ + static_cast<Time>((scaled + pclkHz_ - 1) / pclkHz_);
}

std::uint16_t Watchdog::countAfter(std::uint64_t index) const {
  const std::uint64_t done = index - baseIndex_;
  const std::uint64_t firstTimeout = std::max<std::uint64_t>(baseCount_, 1);
  if (done < firstTimeout) return static_cast<std::uint16_t>(baseCount_ - done);
  const std::uint64_t cycle = std::max<std::uint64_t>(wtdat_, 1);
  return static_cast<std::uint16_t>(wtdat_ - (done - firstTimeout) % cycle);
}

std::uint16_t Watchdog::count() const {
  return running() ? countAfter(decrementsAt(scheduler_.now())) : baseCount_;
}

void Watchdog::rebase() {
  if (!running()) return;
  const std::uint64_t index = decrementsAt(scheduler_.now());
  baseCount_ = countAfter(index);
  baseIndex_ = index;
}

void Watchdog::anchor() {
  anchorTime_ = scheduler_.now();
  pclkHz_ = clock_.pclk();
  periodCycles_ = periodCyclesOf(wtcon_);
  baseIndex_ = 0;
}

void Watchdog::scheduleTimeout() {
  if (!running() || !(wtcon_ & (kResetEnable | kInterruptEnable))) {
    scheduler_.cancel(timeoutEvent_);
    return;
  }
  // The first time-out after the current decrement.
  const std::uint64_t done = decrementsAt(scheduler_.now()) - baseIndex_;
  const std::uint64_t firstTimeout = std::max<std::uint64_t>(baseCount_, 1);
  const std::uint64_t cycle = std::max<std::uint64_t>(wtdat_, 1);
  const std::uint64_t next =
      done < firstTimeout ? firstTimeout : firstTimeout + ((done - firstTimeout) / cycle + 1) * cycle;
  timeoutIndex_ = baseIndex_ + next;
  scheduler_.schedule(timeoutEvent_, decrementTime(timeoutIndex_));
}

void Watchdog::timeout() {
  scheduleTimeout();
  if (wtcon_ & kInterruptEnable) intc_.requestSub(kSubWdt);
  if (wtcon_ & kResetEnable) {
    diagnostics_.info(name(), fmt::format("watchdog time-out (WTCON {:#06x}): board reset", wtcon_));
    if (resetListener_)
      resetListener_();
    else
      diagnostics_.unimplemented(name(), "watchdog reset requested, but no board reset is wired");
  }
}

void Watchdog::pclkChanged() {
  if (!running() || clock_.pclk() == pclkHz_) return;
  rebase();
  anchor();
  scheduleTimeout();
}

std::uint32_t Watchdog::readRegister(const RegisterSpec& reg) {
  switch (reg.offset) {
    case 0x00: return wtcon_;
    case 0x04: return wtdat_;
    case 0x08: return count();
  }
  return 0;
}

void Watchdog::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  if (value > 0xFFFF)
    diagnostics_.guestError(name(), fmt::format("{} is 16 bits wide; {:#010x} written, bits 31:16 "
                                                "dropped",
                                                reg.name, value));
  value &= 0xFFFF;
  rebase();
  switch (reg.offset) {
    case 0x00: {
      const bool wasRunning = running();
      const std::uint32_t old = wtcon_;
      wtcon_ = value;
      if (running() && (!wasRunning || ((old ^ value) & kTimingBits))) anchor();
      break;
    }
    case 0x04: wtdat_ = value; break;  // used at the next reload, never loaded at once
    case 0x08: baseCount_ = static_cast<std::uint16_t>(value); break;
  }
  scheduleTimeout();
}

}  // namespace s3c2440
