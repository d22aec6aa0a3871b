#include "peripherals/watchdog.h"

#include <fmt/format.h>

#include <algorithm>

namespace s3c2440 {

namespace {

constexpr Field kWtconFields[] = {Watchdog::kPrescaler, Watchdog::kEnable, Watchdog::kDivision,
                                  Watchdog::kInterruptEnable, Watchdog::kResetEnable};

// 16-bit registers in 32-bit slots: a write that sets bits 31:16 is reported.
// At power-on: prescaler 128, division 16, running, reset on.
constexpr RegisterSpec kRegisters[] = {
    {.name = "WTCON", .offset = 0x00, .width = 4, .resetValue = 0x8021, .readOnlyBits = 0xFFFF0000,
     .fields = kWtconFields},
    {.name = "WTDAT", .offset = 0x04, .width = 4, .resetValue = 0x8000, .readOnlyBits = 0xFFFF0000},
    {.name = "WTCNT", .offset = 0x08, .width = 4, .resetValue = 0x8000, .readOnlyBits = 0xFFFF0000,
     .variesWithTime = true},
};
constexpr const RegisterSpec& WTCON = kRegisters[0];
constexpr const RegisterSpec& WTDAT = kRegisters[1];
constexpr const RegisterSpec& WTCNT = kRegisters[2];

std::uint64_t periodCyclesOf(std::uint32_t wtcon) {
  return (Watchdog::kPrescaler.get(wtcon) + 1) * (16u << Watchdog::kDivision.get(wtcon));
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
    : Peripheral("WDT", kBase, 0x1000, diagnostics),
      scheduler_(scheduler),
      clock_(clock),
      intc_(intc),
      timeoutEvent_("wdt timeout", [this](Time) { timeout(); }) {
  defineRegisters(kRegisters);
  clock_.addClockListener([this] { pclkChanged(); });
  reset(ResetCause::PowerOn);
}

void Watchdog::reset(ResetCause cause) {
  Peripheral::reset(cause);
  anchor();
  scheduleTimeout();
}

std::uint32_t Watchdog::wtcon() const { return reg(WTCON); }

bool Watchdog::running() const { return kEnable.get(reg(WTCON)) != 0; }

std::uint16_t Watchdog::countAfter(std::uint64_t index) const {
  const std::uint64_t done = index - baseIndex_;
  const std::uint64_t baseCount = reg(WTCNT), wtdat = reg(WTDAT);
  const std::uint64_t firstTimeout = std::max<std::uint64_t>(baseCount, 1);
  if (done < firstTimeout) return static_cast<std::uint16_t>(baseCount - done);
  const std::uint64_t cycle = std::max<std::uint64_t>(wtdat, 1);
  return static_cast<std::uint16_t>(wtdat - (done - firstTimeout) % cycle);
}

std::uint16_t Watchdog::count() const {
  return running() ? countAfter(ticks_.ticksAt(scheduler_.now())) : static_cast<std::uint16_t>(reg(WTCNT));
}

void Watchdog::rebase() {
  if (!running()) return;
  const std::uint64_t index = ticks_.ticksAt(scheduler_.now());
  reg(WTCNT) = countAfter(index);
  baseIndex_ = index;
}

void Watchdog::anchor() {
  ticks_ = PrescaledCounter(scheduler_.now(), clock_.pclk(), periodCyclesOf(reg(WTCON)));
  baseIndex_ = 0;
}

void Watchdog::scheduleTimeout() {
  const std::uint32_t wtcon = reg(WTCON);
  if (!running() || !(kResetEnable.get(wtcon) || kInterruptEnable.get(wtcon))) {
    scheduler_.cancel(timeoutEvent_);
    return;
  }
  // The first time-out after the current decrement.
  const std::uint64_t done = ticks_.ticksAt(scheduler_.now()) - baseIndex_;
  const std::uint64_t firstTimeout = std::max<std::uint64_t>(reg(WTCNT), 1);
  const std::uint64_t cycle = std::max<std::uint64_t>(reg(WTDAT), 1);
  const std::uint64_t next =
      done < firstTimeout ? firstTimeout : firstTimeout + ((done - firstTimeout) / cycle + 1) * cycle;
  scheduler_.schedule(timeoutEvent_, ticks_.tickInstant(baseIndex_ + next));
}

void Watchdog::timeout() {
  scheduleTimeout();
  const std::uint32_t wtcon = reg(WTCON);
  if (kInterruptEnable.get(wtcon)) intc_.requestSub(kSubWdt);
  if (kResetEnable.get(wtcon)) {
    diagnostics_.info(name(), fmt::format("watchdog time-out (WTCON {:#06x}): board reset", wtcon));
    if (resetListener_)
      resetListener_();
    else
      diagnostics_.unimplemented(name(), "watchdog reset requested, but no board reset is wired");
  }
}

void Watchdog::pclkChanged() {
  if (!running() || clock_.pclk() == ticks_.sourceHz()) return;
  rebase();
  anchor();
  scheduleTimeout();
}

std::uint32_t Watchdog::current(const RegisterSpec& r) const {
  return &r == &WTCNT ? count() : reg(r);
}

bool Watchdog::beforeWrite(const RegisterSpec&, std::uint32_t) {
  rebase();
  return true;
}

// WTDAT is used at the next reload, never loaded at once; WTCNT holds the new count.
void Watchdog::onWrite(const RegisterSpec& r, std::uint32_t, std::uint32_t previous) {
  if (&r == &WTCON) {
    const std::uint32_t timing = kPrescaler.mask() | kDivision.mask();
    if (running() && (!kEnable.get(previous) || ((previous ^ reg(WTCON)) & timing))) anchor();
  }
  scheduleTimeout();
}

void Watchdog::state(StateIo& io) {
  Peripheral::state(io);
  io(timeoutEvent_);
  io(ticks_);
  io(baseIndex_);
}

}  // namespace s3c2440
