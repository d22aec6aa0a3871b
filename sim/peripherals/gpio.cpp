#include "peripherals/gpio.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

// Port A has one function bit per pin (0 output, 1 the pin's function) and
// no pull-ups; the others have two-bit fields: 00 input, 01 output, 10 and
// 11 the alternate functions.
struct PortLayout {
  char letter;
  int pins;
  std::uint32_t con;  // offset of CON; DAT follows at +4, UP at +8
  constexpr std::uint32_t dataMask() const { return (1u << pins) - 1; }
  constexpr std::uint32_t conMask() const {
    return letter == 'A' ? dataMask() : (pins == 16 ? 0xFFFFFFFF : (1u << (2 * pins)) - 1);
  }
};
constexpr PortLayout kPortLayouts[] = {
    {'A', 23, 0x00}, {'B', 11, 0x10}, {'C', 16, 0x20}, {'D', 16, 0x30}, {'E', 16, 0x40},
    {'F', 8, 0x50},  {'G', 16, 0x60}, {'H', 11, 0x70}, {'J', 13, 0xD0},
};
constexpr int kPortB = 1, kPortF = 5, kPortG = 6;
constexpr unsigned kFunctionEint = 2;  // the CON field of GPF0-7 and GPG0-15 that gives the pin to EINTn

// EINT0-7 are GPF0-7, EINT8-23 GPG0-15.
constexpr int eintPort(int eint) { return eint < 8 ? kPortF : kPortG; }
constexpr int eintPin(int eint) { return eint < 8 ? eint : eint - 8; }
constexpr int eintOfPin(int port, int pin) { return port == kPortF ? pin : (port == kPortG ? pin + 8 : -1); }

// Bits beyond a port's pins read 0 in CON, DAT and UP: a whole-word write drops them quietly.
constexpr RegisterSpec portCon(const char* name, int port, std::uint32_t resetValue = 0) {
  return {.name = name, .offset = kPortLayouts[port].con, .width = 4, .resetValue = resetValue,
          .unusedBits = ~kPortLayouts[port].conMask()};
}
constexpr RegisterSpec portBits(const char* name, int port, std::uint32_t at, std::uint32_t resetValue = 0) {
  return {.name = name, .offset = kPortLayouts[port].con + at, .width = 4, .resetValue = resetValue,
          .unusedBits = ~kPortLayouts[port].dataMask()};
}
constexpr RegisterSpec plain(const char* name, std::uint32_t offset, std::uint32_t resetValue = 0) {
  return {.name = name, .offset = offset, .width = 4, .resetValue = resetValue};
}

constexpr std::uint32_t kEintLines = 0x00FFFFF0;  // EINT4..EINT23; EINT0-3 go straight to the INTC
constexpr std::uint32_t kEint4To7 = 0x000000F0, kEint8To23 = 0x00FFFF00;
constexpr Field kGstatus2Fields[] = {Gpio::kPowerOnReset, Gpio::kWakeupReset, Gpio::kWatchdogReset};
constexpr Field kMisccrFields[] = {Gpio::kSdramSignalHold};

// Reset values from the chip's manual. Where it calls a value undefined (the
// data latches, which come up with whatever the pins held) the model takes 0.
// GPDUP and GPGUP come up with the pull-ups of GPD12-15 and GPG10-15 off, as
// the manual gives them; every other pull-up is on. GSTATUS0 shows the
// nWAIT, NCON, RnB and nBATT_FLT pins (bits 3..0) at their idle levels on
// this board: bus not held, NCON low, NAND ready, no battery fault.
constexpr RegisterSpec kRegisters[] = {
    portCon("GPACON", 0, 0x007FFFFF), portBits("GPADAT", 0, 4),
    portCon("GPBCON", 1), portBits("GPBDAT", 1, 4), portBits("GPBUP", 1, 8),
    portCon("GPCCON", 2), portBits("GPCDAT", 2, 4), portBits("GPCUP", 2, 8),
    portCon("GPDCON", 3), portBits("GPDDAT", 3, 4), portBits("GPDUP", 3, 8, 0xF000),
    portCon("GPECON", 4), portBits("GPEDAT", 4, 4), portBits("GPEUP", 4, 8),
    portCon("GPFCON", 5), portBits("GPFDAT", 5, 4), portBits("GPFUP", 5, 8),
    portCon("GPGCON", 6), portBits("GPGDAT", 6, 4), portBits("GPGUP", 6, 8, 0xFC00),
    portCon("GPHCON", 7), portBits("GPHDAT", 7, 4), portBits("GPHUP", 7, 8),
    {.name = "MISCCR", .offset = 0x80, .width = 4, .resetValue = 0x00010330, .fields = kMisccrFields},
    plain("DCLKCON", 0x84),
    plain("EXTINT0", 0x88), plain("EXTINT1", 0x8C), plain("EXTINT2", 0x90),
    plain("EINTFLT0", 0x94), plain("EINTFLT1", 0x98), plain("EINTFLT2", 0x9C), plain("EINTFLT3", 0xA0),
    {.name = "EINTMASK", .offset = 0xA4, .width = 4, .resetValue = kEintLines, .unusedBits = ~kEintLines},
    {.name = "EINTPEND", .offset = 0xA8, .width = 4, .access = Access::WriteOneToClear, .unusedBits = ~kEintLines},
    {.name = "GSTATUS0", .offset = 0xAC, .width = 4, .resetValue = 0xB, .access = Access::ReadOnly},
    {.name = "GSTATUS1", .offset = 0xB0, .width = 4, .resetValue = Gpio::kChipId, .access = Access::ReadOnly},
    {.name = "GSTATUS2", .offset = 0xB4, .width = 4, .resetValue = Gpio::kPowerOnReset.mask(),
     .access = Access::WriteOneToClear, .unusedBits = ~0x7u, .fields = kGstatus2Fields},
    plain("GSTATUS3", 0xB8), plain("GSTATUS4", 0xBC),
    plain("MSLCON", 0xCC),
    portCon("GPJCON", 8), portBits("GPJDAT", 8, 4), portBits("GPJUP", 8, 8),
};
constexpr const RegisterSpec& MISCCR = kRegisters[23];
constexpr const RegisterSpec* EXTINT[3] = {&kRegisters[25], &kRegisters[26], &kRegisters[27]};
constexpr const RegisterSpec& EINTMASK = kRegisters[32];
constexpr const RegisterSpec& EINTPEND = kRegisters[33];
constexpr const RegisterSpec& GSTATUS2 = kRegisters[36];
constexpr const RegisterSpec& GSTATUS3 = kRegisters[37];
constexpr const RegisterSpec& GSTATUS4 = kRegisters[38];
static_assert(MISCCR.offset == 0x80 && EXTINT[0]->offset == 0x88 && EXTINT[2]->offset == 0x90 &&
              EINTMASK.offset == 0xA4 && EINTPEND.offset == 0xA8 && GSTATUS2.offset == 0xB4 &&
              GSTATUS4.offset == 0xBC);
// Each port's CON, with its DAT next (port A has no UP).
constexpr const RegisterSpec* kPortCon[] = {&kRegisters[0],  &kRegisters[2],  &kRegisters[5],
                                            &kRegisters[8],  &kRegisters[11], &kRegisters[14],
                                            &kRegisters[17], &kRegisters[20], &kRegisters[40]};
constexpr bool portConsInPlace() {
  for (std::size_t p = 0; p < std::size(kPortCon); ++p)
    if (kPortCon[p]->offset != kPortLayouts[p].con || kPortCon[p][1].offset != kPortLayouts[p].con + 4) return false;
  return true;
}
static_assert(std::size(kPortCon) == std::size(kPortLayouts) && portConsInPlace());

// The port whose CON/DAT/UP hold `offset`, or -1.
int portOfOffset(std::uint32_t offset) {
  for (int p = 0; p < static_cast<int>(std::size(kPortLayouts)); ++p)
    if (offset >= kPortLayouts[p].con && offset < kPortLayouts[p].con + 0x0C) return p;
  return -1;
}

}  // namespace

// Pin levels, with the choices made where the board leaves them open:
// - An output pin drives its data latch.
// - An input pin, and a pin given to its external interrupt, takes the level
//   driven from outside (setInputLevel), high until something drives it: with
//   its pull-up on that is what the pull-up gives, and with it off the board's
//   inputs idle high as well.
// - GPB0-3 follow TOUT0-3 while their field selects the timer output (10).
//   Any other pin handed to another block of the chip reads high: those
//   blocks do not drive pins in the model.
// - GPxDAT reads the pin levels: for an output pin that is its latch. A
//   write sets the latches of every pin, whatever its function.
// - Bits beyond a port's pins read 0 in CON, DAT and UP.
Gpio::Gpio(Scheduler& scheduler, Diagnostics& diagnostics, PwmTimer& pwm, InterruptController& intc)
    : Peripheral("GPIO", kBase, 0x1000, diagnostics),
      scheduler_(scheduler),
      pwm_(pwm),
      intc_(intc) {
  defineRegisters(kRegisters);
  for (int p = 0; p < kPorts; ++p) driven_[p] = kPortLayouts[p].dataMask();
  for (int p = 0; p < kPorts; ++p) updateLevels(p, false);
  pwm_.addToutListener([this](int timer, bool level, Time) { toutChanged(timer, level); },
                       [this](int timer) { return toutOnPin(timer); });
}

// GSTATUS2 bits are set by the reset that happened and stay until the
// firmware clears them (write 1), so after a power-on reset that was not
// acknowledged a wake-up reads 0x3. A power-on reset sets exactly bit 0 and
// clears GSTATUS3/4; the other resets keep them. The SDRAM-signal hold bits
// of MISCCR (19:17) survive the wake-up from sleep, which they span: the
// wake-up code releases them.
void Gpio::reset(ResetCause cause) {
  if (wakeupPreset_) cause = ResetCause::WakeUp;
  wakeupPreset_ = false;
  const std::uint32_t g2 = reg(GSTATUS2), g3 = reg(GSTATUS3), g4 = reg(GSTATUS4);
  const std::uint32_t hold = reg(MISCCR) & kSdramSignalHold.mask();
  Peripheral::reset(cause);
  if (cause != ResetCause::PowerOn) {
    reg(GSTATUS2) = g2 | (cause == ResetCause::WakeUp ? kWakeupReset : kWatchdogReset).mask();
    reg(GSTATUS3) = g3;
    reg(GSTATUS4) = g4;
  }
  if (cause == ResetCause::WakeUp) reg(MISCCR) |= hold;
  for (int p = 0; p < kPorts; ++p) updateLevels(p, true);
  updateHeldRequests();
}

void Gpio::setWakeup(std::uint32_t resumeAddress) {
  reg(GSTATUS2) |= kWakeupReset.mask();
  reg(GSTATUS3) = resumeAddress;
  wakeupPreset_ = true;
}

std::uint32_t Gpio::gstatus2() const { return reg(GSTATUS2); }
std::uint32_t Gpio::gstatus3() const { return reg(GSTATUS3); }

int Gpio::portIndex(char port) {
  for (int p = 0; p < kPorts; ++p)
    if (kPortLayouts[p].letter == port) return p;
  throw std::out_of_range(fmt::format("the chip has no GPIO port '{}' (A-H, J)", port));
}

void Gpio::checkPin(int p, int pin) {
  if (pin < 0 || pin >= kPortLayouts[p].pins)
    throw std::out_of_range(
        fmt::format("port {} has no pin {} (0-{})", kPortLayouts[p].letter, pin, kPortLayouts[p].pins - 1));
}

bool Gpio::pin(char port, int pin) const {
  const int p = portIndex(port);
  checkPin(p, pin);
  return (levels_[p] >> pin) & 1;
}

void Gpio::setInputLevel(char port, int pin, bool level) {
  const int p = portIndex(port);
  checkPin(p, pin);
  driven_[p] = (driven_[p] & ~(1u << pin)) | (std::uint32_t{level} << pin);
  updateLevels(p, true);
}

bool Gpio::ledLit(int led) const {
  if (led < 0 || led > 3) throw std::out_of_range(fmt::format("the board has no LED {} (0-3)", led));
  return !pin('F', 4 + led);
}

std::uint32_t Gpio::computeLevels(int port) const {
  const PortLayout& layout = kPortLayouts[port];
  const std::uint32_t con = reg(*kPortCon[port]);
  const std::uint32_t dat = reg(kPortCon[port][1]);
  std::uint32_t levels = 0;
  for (int i = 0; i < layout.pins; ++i) {
    const bool latch = (dat >> i) & 1, outside = (driven_[port] >> i) & 1;
    bool level = true;  // another block's function
    if (layout.letter == 'A') {
      if (!((con >> i) & 1)) level = latch;
    } else {
      const unsigned field = (con >> (2 * i)) & 3;
      if (field == 0) level = outside;
      if (field == 1) level = latch;
      if (field == kFunctionEint && eintOfPin(port, i) >= 0) level = outside;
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
  for (int i = 0; i < kPortLayouts[port].pins; ++i)
    if ((changed >> i) & 1) reportChange(port, i);
  if (port == kPortF || port == kPortG) {
    detectEdges(port, changed);
    updateHeldRequests();
  }
}

void Gpio::reportChange(int port, int pin) {
  const PinChange change{scheduler_.now(), kPortLayouts[port].letter, pin, ((levels_[port] >> pin) & 1) != 0};
  for (auto& listener : pinListeners_) listener(change);
}

// --- external interrupts ------------------------------------------------------
//
// From the chip's manual: EINT0-7 are GPF0-7 and EINT8-23 GPG0-15 with their
// CON field at 10. EXTINT0-2 give each line's signalling: 000 low level, 001
// high level, 01x falling edge, 10x rising edge, 11x both edges. EINT0-3 are
// sources 0-3 of the interrupt controller; EINT4-23 set their bit in
// EINTPEND (cleared by writing 1), and while a pending bit is unmasked in
// EINTMASK the group's source requests: EINT4_7 (4) for EINT4-7, EINT8_23 (5)
// for EINT8-23. Decisions where the manual leaves it open:
// - EINTPEND records an event whether or not EINTMASK masks it; the mask
//   holds back only the request (so firmware clears EINTPEND before it
//   unmasks, as it does on the chip).
// - A level mode requests for as long as the pin is at its level: EINT0-3
//   hold their source, EINT4-23 hold their EINTPEND bit, which a write of 1
//   cannot clear until the level goes.
// - An edge is a change of the pin's level while the pin is given to its
//   EINT; giving a pin to its EINT, or changing its signalling, is no edge.
// - The noise filters of EINT8-23 (FLTEN, EINTFLT2-3) are not modelled: an
//   enabled filter is reported and the level reaches the detector as it is.
bool Gpio::externalInterruptPin(int eint) const {
  const std::uint32_t con = reg(*kPortCon[eintPort(eint)]);
  return ((con >> (2 * eintPin(eint))) & 3) == kFunctionEint;
}

unsigned Gpio::method(int eint) const { return signalling(eint).get(reg(*EXTINT[eint / 8])); }

void Gpio::detectEdges(int port, std::uint32_t changed) {
  for (int i = 0; i < kPortLayouts[port].pins; ++i) {
    const int eint = eintOfPin(port, i);
    if (!((changed >> i) & 1) || !externalInterruptPin(eint)) continue;
    const bool high = (levels_[port] >> i) & 1;
    const unsigned m = method(eint);
    const bool edge = m >= kBothEdges || (m >= kRisingEdge ? high : (m >= kFallingEdge && !high));
    if (edge) externalInterrupt(eint);
  }
}

void Gpio::externalInterrupt(int eint) {
  if (eintListener_) eintListener_(eint);
  if (eint < 4) return intc_.request(kIntEint0 + eint);
  reg(EINTPEND) |= 1u << eint;
  updateGroupRequests();
}

void Gpio::updateHeldRequests() {
  for (int eint = 0; eint < kExternalInterrupts; ++eint) {
    const unsigned m = method(eint);
    const bool high = (levels_[eintPort(eint)] >> eintPin(eint)) & 1;
    const bool active = externalInterruptPin(eint) && ((m == kLowLevel && !high) || (m == kHighLevel && high));
    const bool wasActive = (levelActive_ >> eint) & 1;
    if (active && !wasActive && eintListener_) eintListener_(eint);
    levelActive_ = (levelActive_ & ~(1u << eint)) | (std::uint32_t{active} << eint);
    if (eint < 4) intc_.holdRequest(kIntEint0 + eint, active);
  }
  reg(EINTPEND) |= levelActive_ & kEintLines;
  updateGroupRequests();
}

void Gpio::updateGroupRequests() {
  const std::uint32_t requesting = reg(EINTPEND) & ~reg(EINTMASK);
  intc_.holdRequest(kIntEint4To7, (requesting & kEint4To7) != 0);
  intc_.holdRequest(kIntEint8To23, (requesting & kEint8To23) != 0);
}

// GPB0-3 in their TOUT function carry the timers' outputs.
bool Gpio::toutOnPin(int timer) const {
  const std::uint32_t gpbcon = reg(*kPortCon[kPortB]);
  return ((gpbcon >> (2 * timer)) & 3) == 2;
}

// Only the timer's own pin can change, and port B has no external
// interrupts: a steady tone costs a bit flip and the listeners per edge.
void Gpio::toutChanged(int timer, bool level) {
  const std::uint32_t bit = 1u << timer;
  if (!toutOnPin(timer) || ((levels_[kPortB] & bit) != 0) == level) return;
  levels_[kPortB] ^= bit;
  reportChange(kPortB, timer);
}

std::uint32_t Gpio::current(const RegisterSpec& r) const {
  const int port = portOfOffset(r.offset);
  if (port >= 0 && r.offset == kPortLayouts[port].con + 4) return levels_[port];
  return reg(r);
}

void Gpio::onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t) {
  const int port = portOfOffset(r.offset);
  if (&r == kPortCon[kPortB]) pwm_.watchesChanged();
  if (port >= 0) return updateLevels(port, true);
  if (&r == EXTINT[1] || &r == EXTINT[2]) {
    for (int n = 0; n < 8; ++n)
      if (filterEnable(n).get(written))
        diagnostics_.unimplemented(name(), fmt::format("{} = {:#010x}: the noise filter of EINT{} is not "
                                                       "modelled; the pin's level reaches the detector as it is",
                                                       r.name, written, (&r == EXTINT[1] ? 8 : 16) + n));
  }
  if (&r == EXTINT[0] || &r == EXTINT[1] || &r == EXTINT[2]) return updateHeldRequests();
  if (&r == &EINTPEND) reg(EINTPEND) |= levelActive_ & kEintLines;  // a level still there keeps its bit
  if (&r == &EINTPEND || &r == &EINTMASK) updateGroupRequests();
}

void Gpio::state(StateIo& io) {
  Peripheral::state(io);
  io(levels_);
  io(driven_);
  io(levelActive_);
  io(wakeupPreset_);
}

}  // namespace s3c2440
