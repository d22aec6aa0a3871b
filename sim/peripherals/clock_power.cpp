#include "peripherals/clock_power.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace s3c2440 {

namespace {

constexpr std::uint32_t kMpllconReset = 0x0005C080;
constexpr std::uint32_t kUpllconReset = 0x00028080;
constexpr std::uint32_t kClkconReset = 0x00FFFFF0;

constexpr std::uint32_t kClkconIdle = 1u << 2;
constexpr std::uint32_t kClkconSleep = 1u << 3;
constexpr std::uint32_t kClkconGates = 0x00FFFFF0;  // peripheral clock enables, bits 23:4
constexpr std::uint32_t kClkslowValue = 0x7;        // SLOW_VAL; every other bit is a mode switch
constexpr std::uint32_t kDivnUpll = 1u << 3;
constexpr std::uint32_t kPdivn = 1u << 0;
constexpr std::uint32_t kHclk3Half = 1u << 8;
constexpr std::uint32_t kHclk4Half = 1u << 9;

constexpr RegisterSpec kRegisters[] = {
    {"LOCKTIME", 0x00, 4, 0xFFFFFFFF}, {"MPLLCON", 0x04, 4, kMpllconReset},
    {"UPLLCON", 0x08, 4, kUpllconReset}, {"CLKCON", 0x0C, 4, kClkconReset},
    {"CLKSLOW", 0x10, 4, 0x00000004},  {"CLKDIVN", 0x14, 4, 0x00000000},
    {"CAMDIVN", 0x18, 4, 0x00000000},
};

// Output of a PLL from its configuration word (MDIV 19:12, PDIV 9:4, SDIV 1:0),
// in whole hertz (a fraction is dropped; the dividers below drop theirs too):
// `factor` is 2 for the MPLL and 1 for the UPLL.
std::uint64_t pllOutput(std::uint32_t con, std::uint64_t finHz, std::uint64_t factor) {
  const std::uint64_t m = (con >> 12) & 0xFF, p = (con >> 4) & 0x3F, s = con & 0x3;
  return factor * (m + 8) * finHz / ((p + 2) << s);
}

}  // namespace

ClockPower::ClockPower(Diagnostics& diagnostics, std::uint64_t finHz)
    : Peripheral("clkpwr", kBase, 0x1000, diagnostics), finHz_(finHz) {
  if (finHz == 0) throw std::invalid_argument("crystal frequency Fin must be above 0 Hz");
  defineRegisters(kRegisters);
  reset();
}

// Until a PLL's control register is first written the chip takes its clock
// straight from the crystal, whatever the register's reset value says. The
// PLL lock time (LOCKTIME) is not modelled: a new setting takes effect at the
// instant of the write.
std::uint64_t ClockPower::mpll() const {
  return mpllWritten_ ? pllOutput(mpllcon_, finHz_, 2) : finHz_;
}

std::uint64_t ClockPower::upll() const {
  return upllWritten_ ? pllOutput(upllcon_, finHz_, 1) : finHz_;
}

// Slow mode (CLKSLOW) is not modelled: FCLK is always the MPLL output.
std::uint64_t ClockPower::fclk() const { return mpll(); }

std::uint64_t ClockPower::hclk() const {
  const std::uint64_t f = fclk();
  switch ((clkdivn_ >> 1) & 3) {
    case 0: return f;
    case 1: return f / 2;
    case 2: return (camdivn_ & kHclk4Half) ? f / 8 : f / 4;
    default: return (camdivn_ & kHclk3Half) ? f / 6 : f / 3;
  }
}

std::uint64_t ClockPower::pclk() const { return (clkdivn_ & kPdivn) ? hclk() / 2 : hclk(); }

std::uint64_t ClockPower::uclk() const { return (clkdivn_ & kDivnUpll) ? upll() / 2 : upll(); }

void ClockPower::reset() {
  const auto before = std::array{fclk(), hclk(), pclk(), uclk()};
  locktime_ = 0xFFFFFFFF;
  mpllcon_ = kMpllconReset;
  upllcon_ = kUpllconReset;
  clkcon_ = kClkconReset;
  clkslow_ = 0x4;
  clkdivn_ = 0;
  camdivn_ = 0;
  mpllWritten_ = upllWritten_ = false;
  if (before != std::array{fclk(), hclk(), pclk(), uclk()}) clocksChanged();
}

void ClockPower::clocksChanged() {
  for (const auto& listener : clockListeners_) listener();
}

std::uint32_t ClockPower::readRegister(const RegisterSpec& reg) {
  switch (reg.offset) {
    case 0x00: return locktime_;
    case 0x04: return mpllcon_;
    case 0x08: return upllcon_;
    case 0x0C: return clkcon_;
    case 0x10: return clkslow_;
    case 0x14: return clkdivn_;
    case 0x18: return camdivn_;
  }
  return 0;
}

void ClockPower::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  const auto before = std::array{fclk(), hclk(), pclk(), uclk()};
  switch (reg.offset) {
    case 0x00: locktime_ = value; break;
    case 0x04: mpllcon_ = value; mpllWritten_ = true; break;
    case 0x08: upllcon_ = value; upllWritten_ = true; break;
    case 0x0C: {
      const std::uint32_t turnedOff = (clkcon_ & ~value) & kClkconGates;
      clkcon_ = value;
      // Every model keeps running whatever its clock gate says.
      if (turnedOff)
        diagnostics_.unimplemented(
            name(), fmt::format("CLKCON {:#010x} turns off peripheral clocks {:#010x}; clock "
                                "gating is not modelled, those blocks keep running",
                                value, turnedOff));
      // A request to sleep outranks one to idle when both bits are set.
      if (value & kClkconSleep) {
        if (sleepListener_) sleepListener_();
      } else if (value & kClkconIdle) {
        if (idleListener_) idleListener_();
      }
      return;
    }
    case 0x10:
      clkslow_ = value;
      if (value & ~kClkslowValue)
        diagnostics_.unimplemented(
            name(), fmt::format("CLKSLOW {:#010x}: slow mode, MPLL off and UCLK off are not "
                                "modelled; the clocks stay as MPLLCON and CLKDIVN give them",
                                value));
      break;
    case 0x14: clkdivn_ = value; break;
    case 0x18: camdivn_ = value; break;
  }
  if (before != std::array{fclk(), hclk(), pclk(), uclk()}) clocksChanged();
}

}  // namespace s3c2440
