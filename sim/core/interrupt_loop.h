// Proves that the core goes round an interrupt whose request is never
// cleared, doing nothing else, so that time may jump ahead in whole rounds.
//
// The proof: two interrupt entries in a row find the core the same (the
// interrupted instruction, every register and flag, the handler's stack
// pointer), and every instruction between them was looked at block by
// block, in ARM state, writing nothing but registers, with no peripheral
// touched and no other exception taken. From the second entry the core can
// only repeat the round until an event changes the board. A handler that
// stores, acknowledges its request or counts in memory is never skipped;
// after a round that fails the proof, the next tries wait for more and more
// entries, so a busy storm pays almost nothing for the attempts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/poll_detector.h"

namespace s3c2440 {

class InterruptLoop {
 public:
  // `fetch` reads an instruction word of the guest's code.
  explicit InterruptLoop(std::function<std::uint32_t(std::uint32_t)> fetch) : fetch_(std::move(fetch)) {}

  // Whether the next entry takes part in a proof (its registers are needed).
  bool wantsEntry() const { return backOff_ == 0; }
  // An interrupt entry after `retired` instructions: the core as it was
  // interrupted at `pc`, and the handler's stack pointer. The length of a
  // round in instructions when this entry repeats the last one exactly.
  std::optional<std::uint64_t> noteEntry(std::uint32_t pc, const CoreRegisters& interrupted,
                                         std::uint32_t handlerSp, std::uint64_t retired);
  // Counted by wantsEntry()'s false answers.
  void skipEntry() {
    if (backOff_ > 0) --backOff_;
  }
  // Time jumped over whole rounds from the last entry: the core is where it was.
  void roundsSkipped(std::uint64_t instructions) { retired_ += instructions; }
  // A block the core runs in full between entries.
  void noteBlock(std::uint32_t address, std::uint32_t size, bool thumb, std::uint64_t instructions);
  // The round did more: a peripheral access, another exception.
  void noteOtherWork() {
    if (!open_) return;
    open_ = false;
    failed();
  }
  // The round was cut by the run itself (the engine stopped, time jumped):
  // no fault of the guest's, so the next entry tries again.
  void breakRound() { open_ = false; }
  void codeChanged() {
    blocks_.clear();
    forget();
  }
  void forget() {
    open_ = false;
    failures_ = backOff_ = 0;
  }

 private:
  bool cleanBlock(std::uint32_t address, std::uint32_t size);
  void failed();

  std::function<std::uint32_t(std::uint32_t)> fetch_;
  bool open_ = false;  // a round is being watched since the last entry
  std::uint32_t pc_ = 0, handlerSp_ = 0;
  CoreRegisters interrupted_{};
  std::uint64_t retired_ = 0, looked_ = 0;  // at the last entry; instructions looked at since
  unsigned failures_ = 0, backOff_ = 0;
  std::unordered_map<std::uint64_t, bool> blocks_;  // (address, size) -> writes nothing but registers
};

}  // namespace s3c2440
