#include "peripherals/pwm_timer.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

using P = PwmTimer;

constexpr Field kTcfg0Fields[] = {P::kPrescaler0, P::kPrescaler1, P::kDeadZoneLength};
constexpr Field kTcfg1Fields[] = {P::kMux[0], P::kMux[1], P::kMux[2], P::kMux[3], P::kMux[4], P::kDmaMode};
constexpr Field kTconFields[] = {
    P::kStart[0],        P::kManualUpdate[0], P::kInverter[0],     P::kAutoReload[0], P::kDeadZoneEnable,
    P::kStart[1],        P::kManualUpdate[1], P::kInverter[1],     P::kAutoReload[1], P::kStart[2],
    P::kManualUpdate[2], P::kInverter[2],     P::kAutoReload[2],   P::kStart[3],      P::kManualUpdate[3],
    P::kInverter[3],     P::kAutoReload[3],   P::kStart[4],        P::kManualUpdate[4], P::kAutoReload[4],
};

constexpr std::uint32_t maskOf(std::span<const Field> fields) {
  std::uint32_t mask = 0;
  for (const Field& f : fields) mask |= f.mask();
  return mask;
}

// Bits a write may not set: reserved bits of the control registers, bits
// 31:16 of the 16-bit buffers. Each attempt is reported.
constexpr std::uint32_t kWide = 0xFFFF0000;
constexpr RegisterSpec buffer(const char* name, std::uint32_t offset) {
  return {.name = name, .offset = offset, .width = 4, .readOnlyBits = kWide};
}
constexpr RegisterSpec observation(const char* name, std::uint32_t offset) {
  return {.name = name, .offset = offset, .width = 4, .access = Access::ReadOnly, .variesWithTime = true};
}

constexpr RegisterSpec kRegisters[] = {
    {.name = "TCFG0", .offset = 0x00, .width = 4, .readOnlyBits = ~maskOf(kTcfg0Fields), .fields = kTcfg0Fields},
    {.name = "TCFG1", .offset = 0x04, .width = 4, .readOnlyBits = ~maskOf(kTcfg1Fields), .fields = kTcfg1Fields},
    {.name = "TCON", .offset = 0x08, .width = 4, .readOnlyBits = ~maskOf(kTconFields), .fields = kTconFields},
    buffer("TCNTB0", 0x0C), buffer("TCMPB0", 0x10), observation("TCNTO0", 0x14),
    buffer("TCNTB1", 0x18), buffer("TCMPB1", 0x1C), observation("TCNTO1", 0x20),
    buffer("TCNTB2", 0x24), buffer("TCMPB2", 0x28), observation("TCNTO2", 0x2C),
    buffer("TCNTB3", 0x30), buffer("TCMPB3", 0x34), observation("TCNTO3", 0x38),
    buffer("TCNTB4", 0x3C), observation("TCNTO4", 0x40),  // timer 4 has no compare register
};
constexpr const RegisterSpec& TCFG0 = kRegisters[0];
constexpr const RegisterSpec& TCFG1 = kRegisters[1];
constexpr const RegisterSpec& TCON = kRegisters[2];

// Each timer's TCNTBn, TCMPBn and TCNTOn (no TCMPB4).
struct TimerRegisters {
  const RegisterSpec* countBuffer;
  const RegisterSpec* compareBuffer;
  const RegisterSpec* observation;
};
constexpr TimerRegisters kTimerRegisters[PwmTimer::kTimers] = {
    {&kRegisters[3], &kRegisters[4], &kRegisters[5]},    {&kRegisters[6], &kRegisters[7], &kRegisters[8]},
    {&kRegisters[9], &kRegisters[10], &kRegisters[11]},  {&kRegisters[12], &kRegisters[13], &kRegisters[14]},
    {&kRegisters[15], nullptr, &kRegisters[16]},
};

// The timer whose buffer or observation register `r` is, or -1.
int timerOf(const RegisterSpec& r) {
  for (int n = 0; n < PwmTimer::kTimers; ++n) {
    const TimerRegisters& t = kTimerRegisters[n];
    if (&r == t.countBuffer || &r == t.compareBuffer || &r == t.observation) return n;
  }
  return -1;
}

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
//   before the interrupt is requested, both at the same instant. A period
//   end that finds the timer's request still pending, repeats the period
//   and has no edge anyone watches changes nothing anyone can see: from there the timer
//   goes quiet (no events) until the request is cleared or a timer
//   register written, so a request left standing costs nothing per period.
PwmTimer::Timer::Timer(int n, std::function<void(Time)> action)
    : index(n), event(fmt::format("pwm timer{}", n), std::move(action)) {}

PwmTimer::PwmTimer(Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clock,
                   InterruptController& intc)
    : Peripheral("PWM", kBase, 0x1000, diagnostics),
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
  intc_.addClearListener([this](std::uint32_t cleared) {
    for (Timer& t : timers_)
      if (cleared & (1u << (kIntTimer0 + t.index))) catchUp(t);
  });
  reset(ResetCause::PowerOn);
}

void PwmTimer::reset(ResetCause cause) {
  Peripheral::reset(cause);
  for (Timer& t : timers_) {
    scheduler_.cancel(t.event);
    t.count = t.compare = 0;
    t.counting = t.quiet = false;
    t.idle = true;
    reportEdge(t);
  }
}

// --- time -------------------------------------------------------------------

std::uint64_t PwmTimer::cyclesPerClock(int timer) const {
  const std::uint64_t prescaler = (timer < 2 ? kPrescaler0 : kPrescaler1).get(reg(TCFG0));
  const unsigned mux = kMux[timer].get(reg(TCFG1));
  const std::uint64_t divider = mux < 4 ? (2u << mux) : 16;  // TCLK: reported, taken as 1/16
  return (prescaler + 1) * divider;
}

// Counter clocks of the current period that have elapsed at `when`. Clock k
// of the period is tick base + k of the stretch's counter clock; counting
// from one anchor across reloads keeps a steady tone free of accumulated
// rounding.
std::uint64_t PwmTimer::clocksElapsed(const Timer& t, Time when) const { return t.clock.ticksAt(when) - t.base; }

Time PwmTimer::clockInstant(const Timer& t, std::uint64_t clocks) const {
  return t.clock.tickInstant(t.base + clocks);
}

std::uint64_t PwmTimer::elapsedNow(const Timer& t) const {
  return t.counting ? clocksElapsed(t, scheduler_.now()) : 0;
}

// At an instant shared with a period end whose event has not fired yet (a
// listener of another timer's event at the same picosecond), the count reads
// 0, as in the period's last clock.
std::uint16_t PwmTimer::countAfter(const Timer& t, std::uint64_t k) const {
  if (!t.counting) return t.count;
  if (t.quiet) k %= std::uint64_t{t.count} + 1;
  return k >= t.count ? 0 : static_cast<std::uint16_t>(t.count - k);
}

std::uint16_t PwmTimer::liveCount(const Timer& t) const { return countAfter(t, elapsedNow(t)); }

bool PwmTimer::levelAfter(const Timer& t, std::uint64_t k) const {
  const bool high = !t.idle && countAfter(t, k) <= t.compare;
  return high != (t.index < kOutputs && kInverter[t.index].get(reg(TCON)));
}

bool PwmTimer::outputLevel(const Timer& t) const { return levelAfter(t, elapsedNow(t)); }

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
  t.clock = PrescaledCounter(scheduler_.now(), clock_.pclk(), cyclesPerClock(t.index));
  t.base = 0;
}

void PwmTimer::hold(Timer& t) {
  if (!t.counting) return;
  t.count = liveCount(t);
  t.counting = false;
}

void PwmTimer::scheduleNext(Timer& t) { scheduleAfter(t, elapsedNow(t)); }

// `done`: the counter clocks of the current period elapsed now.
void PwmTimer::scheduleAfter(Timer& t, std::uint64_t done) {
  if (!t.counting) {
    scheduler_.cancel(t.event);
    return;
  }
  std::uint64_t next = std::uint64_t{t.count} + 1;  // the period end
  const std::uint64_t edge = t.count > t.compare ? std::uint64_t{t.count} - t.compare : 0;
  if (t.index < kOutputs && edge > done) next = edge;  // the compare edge comes first
  scheduler_.schedule(t.event, clockInstant(t, next));
}

// The clocks elapsed are read once: a reload moves them back by a period.
void PwmTimer::timerEvent(Timer& t) {
  std::uint64_t elapsed = clocksElapsed(t, scheduler_.now());
  const bool periodEnd = elapsed > t.count;
  const int source = kIntTimer0 + t.index;
  const bool standing = intc_.srcpnd() & (1u << source);
  if (periodEnd) {
    if (kAutoReload[t.index].get(reg(TCON))) {
      const std::uint64_t periodClocks = std::uint64_t{t.count} + 1;
      if (onCurrentClock(t)) {
        t.base += periodClocks;  // same clock: the next period follows on the same anchor
        elapsed -= periodClocks;
      } else {
        beginCounting(t);
        elapsed = 0;
      }
      loadBuffers(t);
    } else {
      t.counting = false;
      t.count = 0;
      t.idle = true;
    }
  }
  reportEdge(t, elapsed);
  t.quiet = periodEnd && standing && repeatsUnseen(t);
  if (t.quiet) scheduler_.cancel(t.event);
  else scheduleAfter(t, elapsed);
  if (periodEnd) intc_.request(source);
}

// Just after a reload: the next periods are this one again, and the output
// keeps its level through them (high: the compare value is at or above the
// count) or nobody watches it.
bool PwmTimer::repeatsUnseen(const Timer& t) const {
  const TimerRegisters& regs = kTimerRegisters[t.index];
  const std::uint16_t nextCompare = regs.compareBuffer ? static_cast<std::uint16_t>(reg(*regs.compareBuffer)) : 0;
  return t.counting && kAutoReload[t.index].get(reg(TCON)) && t.count == reg(*regs.countBuffer) &&
         t.compare == nextCompare && (t.index >= kOutputs || t.compare >= t.count || !watched(t.index)) &&
         onCurrentClock(t);
}

// The counter clock taken when the stretch began is still the one PCLK and the dividers give.
bool PwmTimer::onCurrentClock(const Timer& t) const {
  return t.clock.sourceHz() == clock_.pclk() && t.clock.cyclesPerTick() == cyclesPerClock(t.index);
}

// Back from a quiet stretch: the periods that ended meanwhile are counted
// and the next period end is an event again.
void PwmTimer::catchUp(Timer& t) {
  if (!t.quiet) return;
  t.quiet = false;
  const std::uint64_t period = std::uint64_t{t.count} + 1;
  t.base += clocksElapsed(t, scheduler_.now()) / period * period;
  reportEdge(t);  // where an unwatched output has got to
  scheduleNext(t);
}

void PwmTimer::addToutListener(std::function<void(int, bool, Time)> listener, std::function<bool(int)> watches) {
  toutListeners_.push_back({std::move(listener), std::move(watches)});
  watchesChanged();
}

void PwmTimer::watchesChanged() {
  for (Timer& t : timers_) catchUp(t);
}

bool PwmTimer::watched(int timer) const {
  for (const ToutListener& l : toutListeners_)
    if (!l.watches || l.watches(timer)) return true;
  return false;
}

void PwmTimer::reportEdge(Timer& t) { reportEdge(t, elapsedNow(t)); }

void PwmTimer::reportEdge(Timer& t, std::uint64_t elapsed) {
  if (t.index >= kOutputs) return;
  const bool level = levelAfter(t, elapsed);
  if (level == t.level) return;
  t.level = level;
  for (auto& listener : toutListeners_) listener.edge(t.index, level, scheduler_.now());
}

void PwmTimer::pclkChanged() {
  const std::uint64_t pclk = clock_.pclk();
  for (Timer& t : timers_) {
    if (!t.counting || t.clock.sourceHz() == pclk) continue;
    catchUp(t);
    t.count = liveCount(t);
    t.clock = PrescaledCounter(scheduler_.now(), pclk, t.clock.cyclesPerTick());
    t.base = 0;
    scheduleNext(t);
  }
}

// --- registers ----------------------------------------------------------------

void PwmTimer::loadBuffers(Timer& t) {
  const TimerRegisters& regs = kTimerRegisters[t.index];
  t.count = static_cast<std::uint16_t>(reg(*regs.countBuffer));
  t.compare = regs.compareBuffer ? static_cast<std::uint16_t>(reg(*regs.compareBuffer)) : 0;
}

void PwmTimer::tconWritten(std::uint32_t previous) {
  const std::uint32_t tcon = reg(TCON);
  for (Timer& t : timers_) {
    const int n = t.index;
    const bool start = kStart[n].get(tcon), update = kManualUpdate[n].get(tcon);
    const bool wasStarted = kStart[n].get(previous), wasUpdating = kManualUpdate[n].get(previous);
    if (!start || update) hold(t);
    if (update) {
      loadBuffers(t);
      t.idle = false;
    }
    if (start && !update && !t.counting && (!wasStarted || wasUpdating)) beginCounting(t);
    reportEdge(t);
    scheduleNext(t);
  }
  if (kDeadZoneEnable.get(tcon) && !kDeadZoneEnable.get(previous)) checkDeadZone();
}

void PwmTimer::checkDeadZone() {
  const std::uint32_t tcfg0 = reg(TCFG0), tcon = reg(TCON);
  if (kDeadZoneEnable.get(tcon) && kDeadZoneLength.get(tcfg0) != 0)
    diagnostics_.unimplemented(
        name(), fmt::format("timer 0 dead zone of {} prescaler-0 clocks (TCFG0 {:#010x}, TCON {:#010x}) "
                            "is not modelled: TOUT0 switches without a dead zone",
                            kDeadZoneLength.get(tcfg0), tcfg0, tcon));
}

void PwmTimer::checkTcfg1(std::uint32_t value) {
  for (int n = 0; n < kTimers; ++n) {
    const unsigned mux = kMux[n].get(value);
    if (mux >= 4)
      diagnostics_.unimplemented(
          name(), fmt::format("TCFG1 {:#010x}: MUX{} = {} selects the external clock TCLK{}, which is not "
                              "modelled; timer {} divides by 16 instead",
                              value, n, mux, n < 2 ? 0 : 1, n));
  }
  if (kDmaMode.get(value))
    diagnostics_.unimplemented(name(), fmt::format("TCFG1 {:#010x}: DMA mode {} is not modelled; no DMA "
                                                   "request is made",
                                                   value, kDmaMode.get(value)));
}

bool PwmTimer::beforeWrite(const RegisterSpec&, std::uint32_t) {
  watchesChanged();  // every write sees the timers where they are
  return true;
}

std::uint32_t PwmTimer::current(const RegisterSpec& r) const {
  if (r.access == Access::ReadOnly) return liveCount(timers_[timerOf(r)]);  // TCNTOn
  return reg(r);
}

void PwmTimer::onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) {
  if (&r == &TCFG0) return checkDeadZone();
  if (&r == &TCFG1) return checkTcfg1(written);
  if (&r == &TCON) return tconWritten(previous);
  // A buffer: it reaches the counter at the next reload, or at once while
  // the manual update holds the counter.
  Timer& t = timers_[timerOf(r)];
  if (kManualUpdate[t.index].get(reg(TCON))) {
    loadBuffers(t);
    reportEdge(t);
  }
}

void PwmTimer::state(StateIo& io) {
  Peripheral::state(io);
  io(timers_);
}

}  // namespace s3c2440
