#include "peripherals/clock_power.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace s3c2440 {

namespace {

using C = ClockPower;

constexpr Field kPllFields[] = {C::kMdiv, C::kPdiv, C::kSdiv};
constexpr Field kClkconFields[] = {C::kIdle, C::kSleep, C::kClockGates};
constexpr Field kClkslowFields[] = {C::kSlowValue};
constexpr Field kClkdivnFields[] = {C::kPdivn, C::kHdivn, C::kDivnUpll};
constexpr Field kCamdivnFields[] = {C::kHclk3Half, C::kHclk4Half};

constexpr RegisterSpec kRegisters[] = {
    {.name = "LOCKTIME", .offset = 0x00, .width = 4, .resetValue = 0xFFFFFFFF},
    {.name = "MPLLCON", .offset = 0x04, .width = 4, .resetValue = 0x0005C080, .fields = kPllFields},
    {.name = "UPLLCON", .offset = 0x08, .width = 4, .resetValue = 0x00028080, .fields = kPllFields},
    {.name = "CLKCON", .offset = 0x0C, .width = 4, .resetValue = 0x00FFFFF0, .fields = kClkconFields},
    {.name = "CLKSLOW", .offset = 0x10, .width = 4, .resetValue = 0x00000004, .fields = kClkslowFields},
    {.name = "CLKDIVN", .offset = 0x14, .width = 4, .fields = kClkdivnFields},
    {.name = "CAMDIVN", .offset = 0x18, .width = 4, .fields = kCamdivnFields},
};
constexpr const RegisterSpec& MPLLCON = kRegisters[1];
constexpr const RegisterSpec& UPLLCON = kRegisters[2];
constexpr const RegisterSpec& CLKCON = kRegisters[3];
constexpr const RegisterSpec& CLKSLOW = kRegisters[4];
constexpr const RegisterSpec& CLKDIVN = kRegisters[5];
constexpr const RegisterSpec& CAMDIVN = kRegisters[6];

// Output of a PLL from its configuration word, in whole hertz (a fraction
// is dropped; the dividers below drop theirs too): `factor` is 2 for the
// MPLL and 1 for the UPLL.
std::uint64_t pllOutput(std::uint32_t con, std::uint64_t finHz, std::uint64_t factor) {
  const std::uint64_t m = C::kMdiv.get(con), p = C::kPdiv.get(con), s = C::kSdiv.get(con);
  return factor * (m + 8) * finHz / ((p + 2) << s);
}

}  // namespace

ClockPower::ClockPower(Diagnostics& diagnostics, std::uint64_t finHz)
    : Peripheral("CLKPWR", kBase, 0x1000, diagnostics), finHz_(finHz) {
  if (finHz == 0) throw std::invalid_argument("crystal frequency Fin must be above 0 Hz");
  defineRegisters(kRegisters);
  reset(ResetCause::PowerOn);
}

std::uint32_t ClockPower::clkcon() const { return reg(CLKCON); }
std::uint32_t ClockPower::clkdivn() const { return reg(CLKDIVN); }
std::uint32_t ClockPower::camdivn() const { return reg(CAMDIVN); }
std::uint32_t ClockPower::mpllcon() const { return reg(MPLLCON); }

// Until a PLL's control register is first written the chip takes its clock
// straight from the crystal, whatever the register's reset value says. The
// PLL lock time (LOCKTIME) is not modelled: a new setting takes effect at the
// instant of the write.
std::uint64_t ClockPower::mpll() const {
  return mpllWritten_ ? pllOutput(reg(MPLLCON), finHz_, 2) : finHz_;
}

std::uint64_t ClockPower::upll() const {
  return upllWritten_ ? pllOutput(reg(UPLLCON), finHz_, 1) : finHz_;
}

// Slow mode (CLKSLOW) is not modelled: FCLK is always the MPLL output.
ClockPower::Outputs ClockPower::outputs() const {
  const std::uint64_t f = mpll();
  const std::uint32_t camdivn = reg(CAMDIVN), clkdivn = reg(CLKDIVN);
  std::uint64_t h = f;
  switch (kHdivn.get(clkdivn)) {
    case 0: break;
    case 1: h = f / 2; break;
    case 2: h = kHclk4Half.get(camdivn) ? f / 8 : f / 4; break;
    default: h = kHclk3Half.get(camdivn) ? f / 6 : f / 3; break;
  }
  const std::uint64_t p = kPdivn.get(clkdivn) ? h / 2 : h;
  const std::uint64_t u = kDivnUpll.get(clkdivn) ? upll() / 2 : upll();
  return {f, h, p, u};
}

void ClockPower::reset(ResetCause cause) {
  Peripheral::reset(cause);
  mpllWritten_ = upllWritten_ = false;
  announceChanges();
}

void ClockPower::announceChanges() {
  const Outputs now = outputs();
  if (now == clocks_) return;
  clocks_ = now;
  for (const auto& listener : clockListeners_) listener();
}

void ClockPower::onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) {
  if (&r == &MPLLCON) mpllWritten_ = true;
  if (&r == &UPLLCON) upllWritten_ = true;
  if (&r == &CLKCON) {
    const std::uint32_t turnedOff = kClockGates.mask() & previous & ~written;
    // Every model keeps running whatever its clock gate says.
    if (turnedOff)
      diagnostics_.unimplemented(
          name(), fmt::format("CLKCON {:#010x} turns off peripheral clocks {:#010x}; clock "
                              "gating is not modelled, those blocks keep running",
                              written, turnedOff));
    // A request to sleep outranks one to idle when both bits are set.
    if (kSleep.get(written)) {
      if (sleepListener_) sleepListener_();
    } else if (kIdle.get(written)) {
      if (idleListener_) idleListener_();
    }
    return;
  }
  if (&r == &CLKSLOW && (written & ~kSlowValue.mask()))
    diagnostics_.unimplemented(
        name(), fmt::format("CLKSLOW {:#010x}: slow mode, MPLL off and UCLK off are not "
                            "modelled; the clocks stay as MPLLCON and CLKDIVN give them",
                            written));
  announceChanges();
}

void ClockPower::state(StateIo& io) {
  Peripheral::state(io);
  io(mpllWritten_);
  io(upllWritten_);
  io(clocks_);
}

}  // namespace s3c2440
