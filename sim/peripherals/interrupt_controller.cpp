#include "peripherals/interrupt_controller.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

using I = InterruptController;

constexpr std::uint32_t kSubMask = 0x7FFF;  // 15 sub-sources, bits 14:0
constexpr Field kPriorityFields[] = {
    I::kArbMode[0], I::kArbMode[1], I::kArbMode[2], I::kArbMode[3], I::kArbMode[4], I::kArbMode[5], I::kArbMode[6],
    I::kArbSel[0],  I::kArbSel[1],  I::kArbSel[2],  I::kArbSel[3],  I::kArbSel[4],  I::kArbSel[5],  I::kArbSel[6],
};
constexpr std::uint32_t kPriorityMask = 0x1FFFFF;  // the fields above

// Bits above the sources a register has (PRIORITY's arbiters, the 15
// sub-sources) read 0; an all-ones mask written to them is no mistake.
constexpr RegisterSpec kRegisters[] = {
    {.name = "SRCPND", .offset = 0x00, .width = 4, .access = Access::WriteOneToClear},
    {.name = "INTMOD", .offset = 0x04, .width = 4},
    {.name = "INTMSK", .offset = 0x08, .width = 4, .resetValue = 0xFFFFFFFF},
    {.name = "PRIORITY", .offset = 0x0C, .width = 4, .resetValue = 0x7F, .unusedBits = ~kPriorityMask,
     .fields = kPriorityFields},
    // Writing 1 to a bit of INTPND that is already clear is harmless on the
    // chip: code discards a request before unmasking its source this way.
    {.name = "INTPND", .offset = 0x10, .width = 4, .access = Access::WriteOneToClear},
    {.name = "INTOFFSET", .offset = 0x14, .width = 4, .access = Access::ReadOnly},
    {.name = "SUBSRCPND", .offset = 0x18, .width = 4, .access = Access::WriteOneToClear, .unusedBits = ~kSubMask},
    {.name = "INTSUBMSK", .offset = 0x1C, .width = 4, .resetValue = kSubMask, .unusedBits = ~kSubMask},
};
constexpr const RegisterSpec& SRCPND = kRegisters[0];
constexpr const RegisterSpec& INTMOD = kRegisters[1];
constexpr const RegisterSpec& INTMSK = kRegisters[2];
constexpr const RegisterSpec& PRIORITY = kRegisters[3];
constexpr const RegisterSpec& INTPND = kRegisters[4];
constexpr const RegisterSpec& INTOFFSET = kRegisters[5];
constexpr const RegisterSpec& SUBSRCPND = kRegisters[6];
constexpr const RegisterSpec& INTSUBMSK = kRegisters[7];

// The parent source (SRCPND bit) of each sub-source.
constexpr int kSubParent[15] = {
    kIntUart0, kIntUart0, kIntUart0,  // RXD0 TXD0 ERR0
    kIntUart1, kIntUart1, kIntUart1,  // RXD1 TXD1 ERR1
    kIntUart2, kIntUart2, kIntUart2,  // RXD2 TXD2 ERR2
    kIntAdc,   kIntAdc,               // TC ADC
    6,         6,                     // CAM_C CAM_P (INT_CAM)
    kIntWdtAc97, kIntWdtAc97,         // WDT AC97
};

// The priority tree: arbiters 0..5 take the sources, REQ0..REQ5 each (-1 where
// an input is not connected); arbiter 6 takes the winners of arbiters 0..5.
constexpr int kArbiterInput[6][6] = {
    {-1, 0, 1, 2, 3, -1},       {4, 5, 6, 7, 8, 9},       {10, 11, 12, 13, 14, 15},
    {16, 17, 18, 19, 20, 21},   {22, 23, 24, 25, 26, 27}, {-1, 28, 29, 30, 31, -1},
};
constexpr int kTreeRoot = 6;

// ARB_SEL 0..3: the order of REQ1..REQ4 (REQ0 always first, REQ5 always last).
constexpr int kOrder[4][4] = {{1, 2, 3, 4}, {2, 3, 4, 1}, {3, 4, 1, 2}, {4, 1, 2, 3}};

}  // namespace

InterruptController::InterruptController(Diagnostics& diagnostics)
    : Peripheral("INTC", kBase, 0x1000, diagnostics) {
  defineRegisters(kRegisters);
  reset(ResetCause::PowerOn);
}

void InterruptController::reset(ResetCause cause) {
  Peripheral::reset(cause);
  heldSources_ = heldSubSources_ = 0;
  update();
}

std::uint32_t InterruptController::srcpnd() const { return reg(SRCPND); }
std::uint32_t InterruptController::intpnd() const { return reg(INTPND); }
std::uint32_t InterruptController::intmsk() const { return reg(INTMSK); }
std::uint32_t InterruptController::intmod() const { return reg(INTMOD); }
std::uint32_t InterruptController::priority() const { return reg(PRIORITY); }
std::uint32_t InterruptController::subsrcpnd() const { return reg(SUBSRCPND); }
std::uint32_t InterruptController::intsubmsk() const { return reg(INTSUBMSK); }

void InterruptController::request(int source) {
  if (source < 0 || source > 31)
    throw std::out_of_range(fmt::format("interrupt source {} outside 0..31", source));
  // A request already pending changes nothing: every change of state has
  // been through update() (a timer whose request stands asks each period).
  if (reg(SRCPND) & (1u << source)) return;
  reg(SRCPND) |= 1u << source;
  update();
}

void InterruptController::requestSub(int subSource) {
  if (subSource < 0 || subSource > 14)
    throw std::out_of_range(fmt::format("interrupt sub-source {} outside 0..14", subSource));
  reg(SUBSRCPND) |= 1u << subSource;
  update();
}

void InterruptController::holdRequest(int source, bool held) {
  if (source < 0 || source >= kSources)
    throw std::out_of_range(fmt::format("interrupt source {} outside 0..31", source));
  const std::uint32_t bit = 1u << source;
  if (((heldSources_ & bit) != 0) == held) return;
  heldSources_ ^= bit;
  update();
}

void InterruptController::holdSubRequest(int subSource, bool held) {
  if (subSource < 0 || subSource >= kSubSources)
    throw std::out_of_range(fmt::format("interrupt sub-source {} outside 0..14", subSource));
  const std::uint32_t bit = 1u << subSource;
  if (((heldSubSources_ & bit) != 0) == held) return;
  heldSubSources_ ^= bit;
  update();
}

std::uint32_t InterruptController::intoffset() const {
  const std::uint32_t intpnd = reg(INTPND);
  for (int bit = 0; bit < kSources; ++bit)
    if (intpnd & (1u << bit)) return static_cast<std::uint32_t>(bit);
  return 0;
}

// A pending, unmasked sub-source holds its parent's SRCPND bit set, as a level:
// clearing SRCPND before SUBSRCPND sets it again at once, so a handler must
// clear the sub-source first.
void InterruptController::propagateSubSources() {
  const std::uint32_t active = reg(SUBSRCPND) & ~reg(INTSUBMSK) & kSubMask;
  for (int sub = 0; sub < kSubSources; ++sub)
    if (active & (1u << sub)) reg(SRCPND) |= 1u << kSubParent[sub];
}

int InterruptController::arbitrate() {
  const std::uint32_t candidates = reg(SRCPND) & ~reg(INTMSK) & ~reg(INTMOD);
  if (candidates == 0) return -1;

  auto pick = [this](int arbiter, unsigned requests) {
    if (requests & 1u) return 0;
    const int sel = static_cast<int>(kArbSel[arbiter].get(reg(PRIORITY)));
    for (int req : kOrder[sel])
      if (requests & (1u << req)) return req;
    return (requests & (1u << 5)) ? 5 : -1;
  };
  // Serving REQ1..REQ4 of a rotating arbiter puts that request last.
  auto rotate = [this](int arbiter, int req) {
    std::uint32_t& priority = reg(PRIORITY);
    if (!kArbMode[arbiter].get(priority) || req < 1 || req > 4) return;
    priority = kArbSel[arbiter].set(priority, static_cast<std::uint32_t>(req % 4));
  };

  int leafWinner[6];
  unsigned rootRequests = 0;
  for (int arbiter = 0; arbiter < kTreeRoot; ++arbiter) {
    unsigned requests = 0;
    for (int req = 0; req < 6; ++req) {
      const int source = kArbiterInput[arbiter][req];
      if (source >= 0 && (candidates & (1u << source))) requests |= 1u << req;
    }
    leafWinner[arbiter] = requests ? pick(arbiter, requests) : -1;
    if (requests) rootRequests |= 1u << arbiter;
  }
  const int leaf = pick(kTreeRoot, rootRequests);
  const int req = leafWinner[leaf];
  rotate(kTreeRoot, leaf);
  rotate(leaf, req);
  return kArbiterInput[leaf][req];
}

// The one place that derives INTPND and both lines from the registers.
// Arbitration runs only while INTPND is empty: INTPND latches its winner
// until the guest clears it, whatever happens to SRCPND or INTMSK meanwhile.
void InterruptController::update() {
  const bool oldIrq = irq_, oldFiq = fiq_;
  std::uint32_t& intpnd = reg(INTPND);
  const std::uint32_t oldIntpnd = intpnd;

  reg(SRCPND) |= heldSources_;
  reg(SUBSRCPND) |= heldSubSources_;
  propagateSubSources();
  if (intpnd == 0) {
    const int winner = arbitrate();
    if (winner >= 0) intpnd = 1u << winner;
  }
  irq_ = intpnd != 0;
  fiq_ = (reg(SRCPND) & reg(INTMOD) & ~reg(INTMSK)) != 0;

  // A new winner while IRQ stays up is news for the core too.
  if ((irq_ != oldIrq || fiq_ != oldFiq || intpnd != oldIntpnd) && lineListener_) lineListener_();
}

std::uint32_t InterruptController::current(const RegisterSpec& r) const {
  return &r == &INTOFFSET ? intoffset() : reg(r);
}

void InterruptController::onWrite(const RegisterSpec& r, std::uint32_t, std::uint32_t previous) {
  const std::uint32_t cleared = &r == &SRCPND ? previous & ~reg(SRCPND) : 0;
  update();
  if (cleared)
    for (auto& listener : clearListeners_) listener(cleared);
}

void InterruptController::state(StateIo& io) {
  Peripheral::state(io);
  io(irq_);
  io(fiq_);
  io(heldSources_);
  io(heldSubSources_);
}

}  // namespace s3c2440
