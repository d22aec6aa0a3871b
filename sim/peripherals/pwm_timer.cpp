#include "peripherals/pwm_timer.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

constexpr RegisterSpec kRegisters[] = {
    {"TCFG0", 0x00, 4, 0},  {"TCFG1", 0x04, 4, 0},  {"TCON", 0x08, 4, 0},
    {"TCNTB0", 0x0C, 4, 0}, {"TCMPB0", 0x10, 4, 0}, {"TCNTO0", 0x14, 4, 0},
    {"TCNTB1", 0x18, 4, 0}, {"TCMPB1", 0x1C, 4, 0}, {"TCNTO1", 0x20, 4, 0},
    {"TCNTB2", 0x24, 4, 0}, {"TCMPB2", 0x28, 4, 0}, {"TCNTO2", 0x2C, 4, 0},
    {"TCNTB3", 0x30, 4, 0}, {"TCMPB3", 0x34, 4, 0}, {"TCNTO3", 0x38, 4, 0},
    {"TCNTB4", 0x3C, 4, 0}, {"TCNTO4", 0x40, 4, 0},
};

constexpr std::uint32_t kTcfg0 = 0x00, kTcfg1 = 0x04, kTcon = 0x08;
constexpr std::uint32_t kTimerBlock = 0x0C;  // TCNTBn/TCMPBn/TCNTOn at 0x0C + 0x0C * n
constexpr std::uint32_t kTcntb4 = 0x3C, kTcnto4 = 0x40;

// TCON bits of each timer. Timer 4 has no output and so no inverter.
struct TconBits {
  std::uint32_t start, update, inverter, reload;
};
constexpr TconBits kTconBits[PwmTimer::kTimers] = {
    {1u << 0, 1u << 1, 1u << 2, 1u << 3},     {1u << 8, 1u << 9, 1u << 10, 1u << 11},
    {1u << 12, 1u << 13, 1u << 14, 1u << 15}, {1u << 16, 1u << 17, 1u << 18, 1u << 19},
    {1u << 20, 1u << 21, 0, 1u << 22},
};
constexpr std::uint32_t kDeadZoneEnable = 1u << 4;
constexpr std::uint32_t kTconDefined = 0x007FFF1F;
constexpr std::uint32_t kTcfg0Defined = 0x00FFFFFF;  // prescaler 0, prescaler 1, dead zone
constexpr std::uint32_t kTcfg1Mux = 0x000FFFFF;      // MUX0..MUX4
constexpr std::uint32_t kTcfg1Dma = 0x00F00000;

unsigned deadZoneLength(std::uint32_t tcfg0) { return (tcfg0 >> 16) & 0xFF; }

}  // namespace

// Model of the counters, with the choices made where the chip's manual
// leaves the detail open:
// - A period is TCNTB+1 counter clocks: the count register holds TCNTB for
//   the first clock and decrements at each following one; the clock after
//   the one in which it holds 0 ends the period. At that instant the timer
//   requests its interrupt and, with auto-reload on (read at that instant),
//   copies TCNTB and TCMPB into its count and compare registers and starts
//   the next period; without auto-reload it stops with the count at 0.
// - TOUT (inverter off) is high while the count is at or below the compare
//   value: the compare edge is the counter clock at which the count becomes
//   TCMPB, (TCNTB - TCMPB) clocks after the reload, so the output is low for
//   TCNTB - TCMPB clocks and high for TCMPB + 1. A compare value at or above
//   the count keeps it high for the whole period. At the end of a period
//   without reload the output goes back to its idle level (low), where it
//   also sits after reset, until a manual update or a start.
// - Each instant is the first picosecond at which that many whole counter
//   clocks have elapsed (rounded up), so a read at that picosecond already
//   sees the new count and level, and one picosecond earlier the old ones.
// - While the manual-update bit is set the count and compare registers
//   follow TCNTB and TCMPB and the counter is held: it does not count. It
//   starts counting at the write that clears the update bit with start set,
//   or at a write that sets start with update clear. The first decrement
//   comes one whole counter clock after that write: the prescaler and
//   divider start afresh there.
// - Clearing start stops the counter where it is (count and output keep
//   their values); setting it again counts on from there with a fresh
//   counter clock. A timer that stopped at the end of a period without
//   reload has count 0: started again it ends a period one clock later.
// - Prescaler, divider and PCLK are taken when counting begins and at each
//   reload: writes to TCFG0/TCFG1 change a running period only from its
//   next reload. A change of PCLK takes effect at its instant: the count
//   there is kept, the part of a counter clock already run is dropped.
// - MUX values of 4 and above select TCLK0/TCLK1, an external clock the
//   board does not feed: reported, and the timer divides by 16. Timer 0's
//   dead zone and the DMA mode are reported as not modelled.
// - Only edges and period ends are events; counts and levels between them
//   are computed from time. At a period end the output edge is reported
//   before the interrupt is requested, both at the same instant.
PwmTimer::Timer::Timer(int n, std::function<void(Time)> action)
    : index(n), event(fmt::format("pwm timer{}", n), std::move(action)) {}

PwmTimer::PwmTimer(Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clock,
                   InterruptController& intc)
    : Peripheral("pwm", kBase, 0x1000, diagnostics),
      scheduler_(scheduler),
      clock_(clock),
      intc_(intc),
      timers_{Timer{0, [this](Time) { timerEvent(timers_[0]); }},
              Timer{1, [this](Time) { timerEvent(timers_[1]); }},
              Timer{2, [this](Time) { timerEvent(timers_[2]); }},
              Timer{3, [this](Time) { timerEvent(timers_[3]); }},
              Timer{4, [this](Time) { timerEvent(timers_[4]); }}} {
  defineRegisters(kRegisters);
  clock_.addClockListener([this] { pclkChanged(); });
  reset();
}

void PwmTimer::reset() {
  tcfg0_ = tcfg1_ = tcon_ = 0;
  for (Timer& t : timers_) {
    scheduler_.cancel(t.event);
    t.countBuffer = t.compareBuffer = t.count = t.compare = 0;
    t.counting = false;
    t.idle = true;
    reportEdge(t);
  }
}

// --- time -------------------------------------------------------------------

std::uint64_t PwmTimer::cyclesPerClock(int timer) const {
  const std::uint64_t prescaler = timer < 2 ? (tcfg0_ & 0xFF) : ((tcfg0_ >> 8) & 0xFF);
  const unsigned mux = (tcfg1_ >> (4 * timer)) & 0xF;
  const std::uint64_t divider = mux < 4 ? (2u << mux) : 16;  // TCLK: reported, taken as 1/16
  return (prescaler + 1) * divider;
}

// Counter clocks of the current stretch that have elapsed at `when`. Clock k
// of the stretch ends at anchor + (base + k) counter clocks, rounded up to
// the picosecond; counting from one anchor across reloads keeps a steady
// tone free of accumulated rounding.
std::uint64_t PwmTimer::clocksElapsed(const Timer& t, Time when) const {
  const auto num = static_cast<unsigned __int128>(when - t.anchor) * t.pclkHz;
  return static_cast<std::uint64_t>(num / (static_cast<unsigned __int128>(t.clockCycles) * kSecond)) - t.base;
}

Time PwmTimer::clockInstant(const Timer& t, std::uint64_t clocks) const {
  const auto num = static_cast<unsigned __int128>(t.base + clocks) * t.clockCycles * kSecond;
  return t.anchor + static_cast<Time>((num + t.pclkHz - 1) / t.pclkHz);
}

// At an instant shared with a period end whose event has not fired yet (a
// listener of another timer's event at the same picosecond), the count reads
// 0, as in the period's last clock.
std::uint16_t PwmTimer::liveCount(const Timer& t) const {
  if (!t.counting) return t.count;
  const std::uint64_t k = clocksElapsed(t, scheduler_.now());
  return k >= t.count ? 0 : static_cast<std::uint16_t>(t.count - k);
}

bool PwmTimer::outputLevel(const Timer& t) const {
  const bool high = !t.idle && liveCount(t) <= t.compare;
  return high != ((tcon_ & kTconBits[t.index].inverter) != 0);
}

std::uint16_t PwmTimer::count(int timer) const {
  if (timer < 0 || timer >= kTimers)
    throw std::out_of_range(fmt::format("PWM timer {} does not exist (0-4)", timer));
  return liveCount(timers_[timer]);
}

bool PwmTimer::tout(int timer) const {
  if (timer < 0 || timer >= kOutputs)
    throw std::out_of_range(fmt::format("TOUT{} does not exist (TOUT0-3)", timer));
  return outputLevel(timers_[timer]);
}

// --- counting -----------------------------------------------------------------

void PwmTimer::beginCounting(Timer& t) {
  t.counting = true;
  t.idle = false;
  t.anchor = scheduler_.now();
  t.base = 0;
  t.pclkHz = clock_.pclk();
  t.clockCycles = cyclesPerClock(t.index);
}

void PwmTimer::hold(Timer& t) {
  if (!t.counting) return;
  t.count = liveCount(t);
  t.counting = false;
}

void PwmTimer::scheduleNext(Timer& t) {
  if (!t.counting) {
    scheduler_.cancel(t.event);
    return;
  }
  const std::uint64_t done = clocksElapsed(t, scheduler_.now());
  std::uint64_t next = std::uint64_t{t.count} + 1;  // the period end
  const std::uint64_t edge = t.count > t.compare ? std::uint64_t{t.count} - t.compare : 0;
  if (t.index < kOutputs && edge > done) next = edge;  // the compare edge comes first
  scheduler_.schedule(t.event, clockInstant(t, next));
}

void PwmTimer::timerEvent(Timer& t) {
  const bool periodEnd = clocksElapsed(t, scheduler_.now()) > t.count;
  if (periodEnd) {
    if (tcon_ & kTconBits[t.index].reload) {
      const std::uint64_t periodClocks = std::uint64_t{t.count} + 1;
      if (t.pclkHz == clock_.pclk() && t.clockCycles == cyclesPerClock(t.index))
        t.base += periodClocks;  // same clock: the next period follows on the same anchor
      else
        beginCounting(t);
      t.count = t.countBuffer;
      t.compare = t.compareBuffer;
    } else {
      t.counting = false;
      t.count = 0;
      t.idle = true;
    }
  }
  reportEdge(t);
  scheduleNext(t);
  if (periodEnd) intc_.request(kIntTimer0 + t.index);
}

void PwmTimer::reportEdge(Timer& t) {
  if (t.index >= kOutputs) return;
  const bool level = outputLevel(t);
  if (level == t.level) return;
  t.level = level;
  for (auto& listener : toutListeners_) listener(t.index, level, scheduler_.now());
}

void PwmTimer::pclkChanged() {
  const std::uint64_t pclk = clock_.pclk();
  for (Timer& t : timers_) {
    if (!t.counting || t.pclkHz == pclk) continue;
    t.count = liveCount(t);
    t.anchor = scheduler_.now();
    t.base = 0;
    t.pclkHz = pclk;
    scheduleNext(t);
  }
}

// --- registers ----------------------------------------------------------------

void PwmTimer::writeTcon(std::uint32_t value) {
  if (value & ~kTconDefined)
    diagnostics_.guestError(name(), fmt::format("TCON {:#010x} sets reserved bits {:#010x}; they are "
                                                "ignored",
                                                value, value & ~kTconDefined));
  const std::uint32_t old = tcon_;
  tcon_ = value & kTconDefined;
  for (Timer& t : timers_) {
    const TconBits& bits = kTconBits[t.index];
    const bool start = tcon_ & bits.start, update = tcon_ & bits.update;
    const bool wasStarted = old & bits.start, wasUpdating = old & bits.update;
    if (!start || update) hold(t);
    if (update) {
      t.count = t.countBuffer;
      t.compare = t.compareBuffer;
      t.idle = false;
    }
    if (start && !update && !t.counting && (!wasStarted || wasUpdating)) beginCounting(t);
    reportEdge(t);
    scheduleNext(t);
  }
  if ((tcon_ & kDeadZoneEnable) && !(old & kDeadZoneEnable)) checkDeadZone();
}

void PwmTimer::checkDeadZone() {
  if ((tcon_ & kDeadZoneEnable) && deadZoneLength(tcfg0_) != 0)
    diagnostics_.unimplemented(
        name(), fmt::format("timer 0 dead zone of {} prescaler-0 clocks (TCFG0 {:#010x}, TCON {:#010x}) "
                            "is not modelled: TOUT0 switches without a dead zone",
                            deadZoneLength(tcfg0_), tcfg0_, tcon_));
}

void PwmTimer::checkTcfg1(std::uint32_t value) {
  for (int n = 0; n < kTimers; ++n) {
    const unsigned mux = (value >> (4 * n)) & 0xF;
    if (mux >= 4)
      diagnostics_.unimplemented(
          name(), fmt::format("TCFG1 {:#010x}: MUX{} = {} selects the external clock TCLK{}, which is not "
                              "modelled; timer {} divides by 16 instead",
                              value, n, mux, n < 2 ? 0 : 1, n));
  }
  if (value & kTcfg1Dma)
    diagnostics_.unimplemented(name(), fmt::format("TCFG1 {:#010x}: DMA mode {} is not modelled; no DMA "
                                                   "request is made",
                                                   value, (value & kTcfg1Dma) >> 20));
  if (value & ~(kTcfg1Mux | kTcfg1Dma))
    diagnostics_.guestError(name(), fmt::format("TCFG1 {:#010x} sets reserved bits 31:24; they are ignored",
                                                value));
}

std::uint16_t PwmTimer::checked16(const RegisterSpec& reg, std::uint32_t value) {
  if (value > 0xFFFF)
    diagnostics_.guestError(name(), fmt::format("{} is 16 bits wide; {:#010x} written, bits 31:16 dropped",
                                                reg.name, value));
  return static_cast<std::uint16_t>(value);
}

std::uint32_t PwmTimer::readRegister(const RegisterSpec& reg) {
  switch (reg.offset) {
    case kTcfg0: return tcfg0_;
    case kTcfg1: return tcfg1_;
    case kTcon: return tcon_;
    case kTcntb4: return timers_[4].countBuffer;
    case kTcnto4: return liveCount(timers_[4]);
  }
  const Timer& t = timers_[(reg.offset - kTimerBlock) / kTimerBlock];
  switch ((reg.offset - kTimerBlock) % kTimerBlock) {
    case 0: return t.countBuffer;
    case 4: return t.compareBuffer;
    default: return liveCount(t);
  }
}

void PwmTimer::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  switch (reg.offset) {
    case kTcfg0:
      if (value & ~kTcfg0Defined)
        diagnostics_.guestError(name(), fmt::format("TCFG0 {:#010x} sets reserved bits 31:24; they are "
                                                    "ignored",
                                                    value));
      tcfg0_ = value & kTcfg0Defined;
      checkDeadZone();
      return;
    case kTcfg1:
      checkTcfg1(value);
      tcfg1_ = value & (kTcfg1Mux | kTcfg1Dma);
      return;
    case kTcon: writeTcon(value); return;
    case kTcnto4:
      diagnostics_.guestError(name(), fmt::format("TCNTO4 is read-only; write of {:#x} ignored", value));
      return;
  }
  const bool isTcntb = reg.offset == kTcntb4 || (reg.offset - kTimerBlock) % kTimerBlock == 0;
  const bool isTcmpb = reg.offset != kTcntb4 && (reg.offset - kTimerBlock) % kTimerBlock == 4;
  if (!isTcntb && !isTcmpb) {
    diagnostics_.guestError(name(), fmt::format("{} is read-only; write of {:#x} ignored", reg.name, value));
    return;
  }
  Timer& t = timers_[reg.offset == kTcntb4 ? 4 : (reg.offset - kTimerBlock) / kTimerBlock];
  (isTcntb ? t.countBuffer : t.compareBuffer) = checked16(reg, value);
  // The buffers reach the counter at the next reload, or at once while the
  // manual update holds the counter.
  if (tcon_ & kTconBits[t.index].update) {
    t.count = t.countBuffer;
    t.compare = t.compareBuffer;
    reportEdge(t);
  }
}

}  // namespace s3c2440
