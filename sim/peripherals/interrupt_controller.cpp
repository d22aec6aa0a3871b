#include "peripherals/interrupt_controller.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

constexpr std::uint32_t kSubMask = 0x7FFF;       // 15 sub-sources, bits 14:0
constexpr std::uint32_t kPriorityMask = 0x1FFFFF;  // ARB_MODE0..6, ARB_SEL0..6

constexpr RegisterSpec kRegisters[] = {
    {"SRCPND", 0x00, 4, 0x00000000},    {"INTMOD", 0x04, 4, 0x00000000},
    {"INTMSK", 0x08, 4, 0xFFFFFFFF},    {"PRIORITY", 0x0C, 4, 0x0000007F},
    {"INTPND", 0x10, 4, 0x00000000},    {"INTOFFSET", 0x14, 4, 0x00000000},
    {"SUBSRCPND", 0x18, 4, 0x00000000}, {"INTSUBMSK", 0x1C, 4, 0x00007FFF},
};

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

constexpr int arbSelShift(int arbiter) { return 7 + 2 * arbiter; }

}  // namespace

InterruptController::InterruptController(Diagnostics& diagnostics)
    : Peripheral("intc", kBase, 0x1000, diagnostics) {
  defineRegisters(kRegisters);
  reset();
}

void InterruptController::reset() {
  srcpnd_ = 0;
  intmod_ = 0;
  intmsk_ = 0xFFFFFFFF;
  priority_ = 0x7F;
  intpnd_ = 0;
  subsrcpnd_ = 0;
  intsubmsk_ = kSubMask;
  update();
}

void InterruptController::request(int source) {
  if (source < 0 || source > 31)
    throw std::out_of_range(fmt::format("interrupt source {} outside 0..31", source));
  srcpnd_ |= 1u << source;
  update();
}

void InterruptController::requestSub(int subSource) {
  if (subSource < 0 || subSource > 14)
    throw std::out_of_range(fmt::format("interrupt sub-source {} outside 0..14", subSource));
  subsrcpnd_ |= 1u << subSource;
  update();
}

std::uint32_t InterruptController::intoffset() const {
  for (int bit = 0; bit < 32; ++bit)
    if (intpnd_ & (1u << bit)) return static_cast<std::uint32_t>(bit);
  return 0;
}

// A pending, unmasked sub-source holds its parent's SRCPND bit set, as a level:
// clearing SRCPND before SUBSRCPND sets it again at once, so a handler must
// clear the sub-source first.
void InterruptController::propagateSubSources() {
  const std::uint32_t active = subsrcpnd_ & ~intsubmsk_ & kSubMask;
  for (int sub = 0; sub < 15; ++sub)
    if (active & (1u << sub)) srcpnd_ |= 1u << kSubParent[sub];
}

int InterruptController::arbitrate() {
  const std::uint32_t candidates = srcpnd_ & ~intmsk_ & ~intmod_;
  if (candidates == 0) return -1;

  auto pick = [this](int arbiter, unsigned requests) {
    if (requests & 1u) return 0;
    const int sel = (priority_ >> arbSelShift(arbiter)) & 3;
    for (int req : kOrder[sel])
      if (requests & (1u << req)) return req;
    return (requests & (1u << 5)) ? 5 : -1;
  };
  // Serving REQ1..REQ4 of a rotating arbiter puts that request last.
  auto rotate = [this](int arbiter, int req) {
    if (!(priority_ & (1u << arbiter)) || req < 1 || req > 4) return;
    const int shift = arbSelShift(arbiter);
    priority_ = (priority_ & ~(3u << shift)) | (static_cast<std::uint32_t>(req % 4) << shift);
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
  const std::uint32_t oldIntpnd = intpnd_;

  propagateSubSources();
  if (intpnd_ == 0) {
    const int winner = arbitrate();
    if (winner >= 0) intpnd_ = 1u << winner;
  }
  irq_ = intpnd_ != 0;
  fiq_ = (srcpnd_ & intmod_ & ~intmsk_) != 0;

  // A new winner while IRQ stays up is news for the core too.
  if ((irq_ != oldIrq || fiq_ != oldFiq || intpnd_ != oldIntpnd) && lineListener_) lineListener_();
}

std::uint32_t InterruptController::readRegister(const RegisterSpec& reg) {
  switch (reg.offset) {
    case 0x00: return srcpnd_;
    case 0x04: return intmod_;
    case 0x08: return intmsk_;
    case 0x0C: return priority_;
    case 0x10: return intpnd_;
    case 0x14: return intoffset();
    case 0x18: return subsrcpnd_;
    case 0x1C: return intsubmsk_;
  }
  return 0;
}

void InterruptController::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  switch (reg.offset) {
    case 0x00: srcpnd_ &= ~value; break;
    case 0x04: intmod_ = value; break;
    case 0x08: intmsk_ = value; break;
    case 0x0C: priority_ = value & kPriorityMask; break;
    case 0x10:
      // Writing 1 to a bit that is already clear is harmless on the chip:
      // code discards a request before unmasking its source this way.
      intpnd_ &= ~value;
      break;
    case 0x14:
      diagnostics_.guestError(name(), fmt::format("INTOFFSET is read-only; write of {:#010x} "
                                                  "ignored",
                                                  value));
      return;
    case 0x18: subsrcpnd_ &= ~value; break;
    case 0x1C: intsubmsk_ = value & kSubMask; break;
  }
  update();
}

}  // namespace s3c2440
