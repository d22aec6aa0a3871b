// Interrupt controller (0x4A000000): source and sub-source pending bits,
// masks, IRQ/FIQ mode, the seven-arbiter priority tree with rotation, and the
// IRQ and FIQ lines into the core.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripherals/peripheral.h"

namespace s3c2440 {

// Source numbers the board's models request.
enum InterruptSource : int {
  kIntEint0 = 0,  // EINT0..3 are 0..3
  kIntEint4To7 = 4,
  kIntEint8To23 = 5,
  kIntTick = 8,
  kIntWdtAc97 = 9,
  kIntTimer0 = 10,  // timers 0..4 are 10..14
  kIntUart2 = 15,
  kIntUart1 = 23,
  kIntUart0 = 28,
  kIntRtc = 30,
  kIntAdc = 31,
};

// Sub-source numbers (SUBSRCPND bits).
enum InterruptSubSource : int {
  kSubRxd0 = 0, kSubTxd0 = 1, kSubErr0 = 2,
  kSubRxd1 = 3, kSubTxd1 = 4, kSubErr1 = 5,
  kSubRxd2 = 6, kSubTxd2 = 7, kSubErr2 = 8,
  kSubTc = 9, kSubAdc = 10, kSubCamC = 11, kSubCamP = 12, kSubWdt = 13, kSubAc97 = 14,
};

class InterruptController final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x4A000000;
  static constexpr int kSources = 32, kSubSources = 15, kArbiters = 7;

  // PRIORITY: per arbiter, rotation on (ARB_MODEn) and the order of REQ1-4 (ARB_SELn).
  static constexpr Field kArbMode[kArbiters] = {{"ARB_MODE0", 0, 1}, {"ARB_MODE1", 1, 1}, {"ARB_MODE2", 2, 1},
                                                {"ARB_MODE3", 3, 1}, {"ARB_MODE4", 4, 1}, {"ARB_MODE5", 5, 1},
                                                {"ARB_MODE6", 6, 1}};
  static constexpr Field kArbSel[kArbiters] = {{"ARB_SEL0", 7, 2},  {"ARB_SEL1", 9, 2},  {"ARB_SEL2", 11, 2},
                                               {"ARB_SEL3", 13, 2}, {"ARB_SEL4", 15, 2}, {"ARB_SEL5", 17, 2},
                                               {"ARB_SEL6", 19, 2}};

  explicit InterruptController(Diagnostics& diagnostics);

  // A source requests service: its SRCPND bit is set, masked or not.
  void request(int source);
  // A sub-source requests: its SUBSRCPND bit is set; while it is unmasked in
  // INTSUBMSK its parent source's SRCPND bit is set too.
  void requestSub(int subSource);
  // A level-type request line: while it is held, the pending bit is set again
  // at once whenever the guest clears it (a level-type UART request, an
  // external interrupt in a level mode). Releasing it leaves the pending bit
  // as it is, for the guest to clear.
  void holdRequest(int source, bool held);
  void holdSubRequest(int subSource, bool held);

  bool irqLine() const { return irq_; }
  bool fiqLine() const { return fiq_; }
  // Any pending, unmasked request (IRQ or FIQ); what ends the core's idle state.
  bool wakeRequest() const { return irq_ || fiq_; }

  // Called whenever a line may have changed (the core acts at its next block).
  void setLineListener(std::function<void()> listener) { lineListener_ = std::move(listener); }
  // Called with the SRCPND bits a guest write has just cleared.
  void addClearListener(std::function<void(std::uint32_t cleared)> listener) {
    clearListeners_.push_back(std::move(listener));
  }

  // Register values, for tests and traces.
  std::uint32_t srcpnd() const;
  std::uint32_t intpnd() const;
  std::uint32_t intmsk() const;
  std::uint32_t intmod() const;
  std::uint32_t priority() const;
  std::uint32_t subsrcpnd() const;
  std::uint32_t intsubmsk() const;
  std::uint32_t intoffset() const;

  // Every reset drops the requests and masks every source. The request lines
  // drop too: each device drives its lines again from its own reset.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;

 protected:
  std::uint32_t current(const RegisterSpec& r) const override;
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  void update();      // re-arbitrate if INTPND is 0, recompute both lines
  int arbitrate();    // the winning pending unmasked IRQ source, or -1; applies rotation
  void propagateSubSources();

  bool irq_ = false, fiq_ = false;
  std::uint32_t heldSources_ = 0, heldSubSources_ = 0;  // level-type request lines
  std::function<void()> lineListener_;
  std::vector<std::function<void(std::uint32_t)>> clearListeners_;
};

}  // namespace s3c2440
