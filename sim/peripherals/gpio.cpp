#include "peripherals/gpio.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

// Reset values from the chip's manual. Where it calls a value undefined (the
// data latches, which come up with whatever the pins held) the model takes 0.
// GPDUP and GPGUP come up with the pull-ups of GPD12-15 and GPG10-15 off, as
// the manual gives them; every other pull-up is on. GSTATUS0 shows the
// nWAIT, NCON, RnB and nBATT_FLT pins (bits 3..0) at their idle levels on
// this board: bus not held, NCON low, NAND ready, no battery fault.
constexpr RegisterSpec kRegisters[] = {
    {"GPACON", 0x00, 4, 0x007FFFFF}, {"GPADAT", 0x04, 4, 0},
    {"GPBCON", 0x10, 4, 0},          {"GPBDAT", 0x14, 4, 0},      {"GPBUP", 0x18, 4, 0},
    {"GPCCON", 0x20, 4, 0},          {"GPCDAT", 0x24, 4, 0},      {"GPCUP", 0x28, 4, 0},
    {"GPDCON", 0x30, 4, 0},          {"GPDDAT", 0x34, 4, 0},      {"GPDUP", 0x38, 4, 0xF000},
    {"GPECON", 0x40, 4, 0},          {"GPEDAT", 0x44, 4, 0},      {"GPEUP", 0x48, 4, 0},
    {"GPFCON", 0x50, 4, 0},          {"GPFDAT", 0x54, 4, 0},      {"GPFUP", 0x58, 4, 0},
    {"GPGCON", 0x60, 4, 0},          {"GPGDAT", 0x64, 4, 0},      {"GPGUP", 0x68, 4, 0xFC00},
    {"GPHCON", 0x70, 4, 0},          {"GPHDAT", 0x74, 4, 0},      {"GPHUP", 0x78, 4, 0},
    {"MISCCR", 0x80, 4, 0x00010330}, {"DCLKCON", 0x84, 4, 0},
    {"EXTINT0", 0x88, 4, 0},         {"EXTINT1", 0x8C, 4, 0},     {"EXTINT2", 0x90, 4, 0},
    {"EINTFLT0", 0x94, 4, 0},        {"EINTFLT1", 0x98, 4, 0},    {"EINTFLT2", 0x9C, 4, 0},
    {"EINTFLT3", 0xA0, 4, 0},        {"EINTMASK", 0xA4, 4, 0x00FFFFF0},
    {"EINTPEND", 0xA8, 4, 0},        {"GSTATUS0", 0xAC, 4, 0xB},  {"GSTATUS1", 0xB0, 4, Gpio::kChipId},
    {"GSTATUS2", 0xB4, 4, 0x1},      {"GSTATUS3", 0xB8, 4, 0},    {"GSTATUS4", 0xBC, 4, 0},
    {"MSLCON", 0xCC, 4, 0},
    {"GPJCON", 0xD0, 4, 0},          {"GPJDAT", 0xD4, 4, 0},      {"GPJUP", 0xD8, 4, 0},
};

constexpr std::uint32_t kEintMask = 0xA4, kEintPend = 0xA8, kGstatus0 = 0xAC, kGstatus1 = 0xB0,
                        kGstatus2 = 0xB4, kGstatus3 = 0xB8, kGstatus4 = 0xBC;
constexpr std::uint32_t kEintLines = 0x00FFFFF0;  // EINT4..EINT23; EINT0-3 go straight to the INTC

constexpr std::uint32_t kPowerOnReset = 1u << 0, kWakeupReset = 1u << 1, kWatchdogReset = 1u << 2;
constexpr std::uint32_t kMisccr = 0x80, kSdramSignalHold = 0x000E0000;  // MISCCR bits 19:17

// Port A has one function bit per pin (0 output, 1 the pin's function) and
// no pull-ups; the others have two-bit fields: 00 input, 01 output, 10 and
// 11 the alternate functions.
struct PortLayout {
  char letter;
  int pins;
  std::uint32_t con;  // offset of CON; DAT follows at +4, UP at +8
  std::uint32_t dataMask() const { return (1u << pins) - 1; }
  std::uint32_t conMask() const {
    return letter == 'A' ? dataMask() : (pins == 16 ? 0xFFFFFFFF : (1u << (2 * pins)) - 1);
  }
};
constexpr PortLayout kPortLayouts[] = {
    {'A', 23, 0x00}, {'B', 11, 0x10}, {'C', 16, 0x20}, {'D', 16, 0x30}, {'E', 16, 0x40},
    {'F', 8, 0x50},  {'G', 16, 0x60}, {'H', 11, 0x70}, {'J', 13, 0xD0},
};
constexpr int kPortB = 1;

// The port whose CON/DAT/UP hold `offset`, or -1.
int portOfOffset(std::uint32_t offset) {
  for (int p = 0; p < static_cast<int>(std::size(kPortLayouts)); ++p)
    if (offset >= kPortLayouts[p].con && offset < kPortLayouts[p].con + 0x0C) return p;
  return -1;
}

}  // namespace

// Pin levels, with the choices made where the board leaves them open:
// - An output pin drives its data latch.
// - An input pin reads high: with its pull-up on that is what the pull-up
//   gives, and with it off nothing outside drives the board's inputs in the
//   model, so they sit at the board's idle level, high, as well. Inputs
//   therefore never change by themselves, and no external interrupt
//   (EINT0-23) is ever raised; EXTINTn, EINTFLTn, EINTMASK and EINTPEND
//   hold what the firmware writes.
// - GPB0-3 follow TOUT0-3 while their field selects the timer output (10).
//   Any other pin handed to another block of the chip reads high: those
//   blocks do not drive pins in the model.
// - GPxDAT reads the pin levels: for an output pin that is its latch. A
//   write sets the latches of every pin, whatever its function.
// - Bits beyond a port's pins read 0 in CON, DAT and UP.
Gpio::Gpio(Scheduler& scheduler, Diagnostics& diagnostics, PwmTimer& pwm)
    : Peripheral("gpio", kBase, 0x1000, diagnostics),
      scheduler_(scheduler),
      pwm_(pwm),
      registers_(kRegisters) {
  defineRegisters(kRegisters);
  for (int p = 0; p < kPorts; ++p) updateLevels(p, false);
  pwm_.addToutListener([this](int timer, bool, Time) { toutChanged(timer); });
}

// GSTATUS2 bits are set by the reset that happened and stay until the
// firmware clears them (write 1), so after a power-on reset that was not
// acknowledged a wake-up reads 0x3. A power-on reset sets exactly bit 0 and
// clears GSTATUS3/4; the other resets keep them. The SDRAM-signal hold bits
// of MISCCR (19:17) survive the wake-up from sleep, which they span: the
// wake-up code releases them.
void Gpio::applyReset(ResetCause cause) {
  if (wakeupPreset_) cause = ResetCause::WakeUp;
  wakeupPreset_ = false;
  const std::uint32_t g2 = registers_[*findRegister(kGstatus2)];
  const std::uint32_t g3 = registers_[*findRegister(kGstatus3)];
  const std::uint32_t g4 = registers_[*findRegister(kGstatus4)];
  const std::uint32_t hold = registers_[*findRegister(kMisccr)] & kSdramSignalHold;
  registers_.reset();
  if (cause != ResetCause::PowerOn) {
    registers_[*findRegister(kGstatus2)] = g2 | (cause == ResetCause::WakeUp ? kWakeupReset : kWatchdogReset);
    registers_[*findRegister(kGstatus3)] = g3;
    registers_[*findRegister(kGstatus4)] = g4;
  }
  if (cause == ResetCause::WakeUp) registers_[*findRegister(kMisccr)] |= hold;
  for (int p = 0; p < kPorts; ++p) updateLevels(p, true);
}

void Gpio::setWakeup(std::uint32_t resumeAddress) {
  registers_[*findRegister(kGstatus2)] |= kWakeupReset;
  registers_[*findRegister(kGstatus3)] = resumeAddress;
  wakeupPreset_ = true;
}

std::uint32_t Gpio::gstatus2() const { return registers_[*findRegister(kGstatus2)]; }
std::uint32_t Gpio::gstatus3() const { return registers_[*findRegister(kGstatus3)]; }

int Gpio::portIndex(char port) const {
  for (int p = 0; p < kPorts; ++p)
    if (kPortLayouts[p].letter == port) return p;
  throw std::out_of_range(fmt::format("the chip has no GPIO port '{}' (A-H, J)", port));
}

bool Gpio::pin(char port, int pin) const {
  const int p = portIndex(port);
  if (pin < 0 || pin >= kPortLayouts[p].pins)
    throw std::out_of_range(fmt::format("port {} has no pin {} (0-{})", port, pin, kPortLayouts[p].pins - 1));
  return (levels_[p] >> pin) & 1;
}

bool Gpio::ledLit(int led) const {
  if (led < 0 || led > 3) throw std::out_of_range(fmt::format("the board has no LED {} (0-3)", led));
  return !pin('F', 4 + led);
}

std::uint32_t Gpio::computeLevels(int port) const {
  const PortLayout& layout = kPortLayouts[port];
  const std::uint32_t con = registers_[*findRegister(layout.con)];
  const std::uint32_t dat = registers_[*findRegister(layout.con + 4)];
  std::uint32_t levels = 0;
  for (int i = 0; i < layout.pins; ++i) {
    const bool latch = (dat >> i) & 1;
    bool level = true;  // input or another block's function
    if (layout.letter == 'A') {
      if (!((con >> i) & 1)) level = latch;
    } else {
      const unsigned field = (con >> (2 * i)) & 3;
      if (field == 1) level = latch;
      if (field == 2 && port == kPortB && i < PwmTimer::kOutputs) level = pwm_.tout(i);
    }
    levels |= std::uint32_t{level} << i;
  }
  return levels;
}

void Gpio::updateLevels(int port, bool record) {
  const std::uint32_t levels = computeLevels(port);
  const std::uint32_t changed = levels ^ levels_[port];
  levels_[port] = levels;
  if (!record) return;
  for (int i = 0; i < kPortLayouts[port].pins; ++i) {
    if (!((changed >> i) & 1)) continue;
    const PinChange change{scheduler_.now(), kPortLayouts[port].letter, i, ((levels >> i) & 1) != 0};
    changes_.push_back(change);
    for (auto& listener : pinListeners_) listener(change);
  }
}

void Gpio::toutChanged(int timer) {
  const std::uint32_t gpbcon = registers_[*findRegister(kPortLayouts[kPortB].con)];
  if (((gpbcon >> (2 * timer)) & 3) == 2) updateLevels(kPortB, true);
}

std::uint32_t Gpio::readRegister(const RegisterSpec& reg) {
  const int port = portOfOffset(reg.offset);
  if (port >= 0 && reg.offset == kPortLayouts[port].con + 4) return levels_[port];
  return registers_[reg];
}

void Gpio::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  const int port = portOfOffset(reg.offset);
  if (port >= 0) {
    const PortLayout& layout = kPortLayouts[port];
    registers_[reg] = value & (reg.offset == layout.con ? layout.conMask() : layout.dataMask());
    updateLevels(port, true);
    return;
  }
  switch (reg.offset) {
    case kGstatus0:
    case kGstatus1:
      diagnostics_.guestError(name(), fmt::format("{} is read-only; write of {:#010x} ignored", reg.name, value));
      return;
    case kGstatus2: registers_[reg] &= ~(value & (kPowerOnReset | kWakeupReset | kWatchdogReset)); return;
    case kEintPend: registers_[reg] &= ~(value & kEintLines); return;
    case kEintMask: registers_[reg] = value & kEintLines; return;
  }
  registers_[reg] = value;
}

}  // namespace s3c2440
