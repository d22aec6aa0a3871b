// What the engine holds translated, as the run loop keeps track of it: the
// instruction size each block runs with (the mode cache the block hook
// reads), the room the translations take in the engine's buffer (flushed
// between runs, before it fills), and the translations to drop once the
// engine has stopped.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/translation_budget.h"

namespace s3c2440 {

class Board;
class Cpu;

class TranslatedCode {
 public:
  // What a block does to the core's mode, for an observer of the mode:
  // it keeps it, it may change it (the mode is read after it), or it ends
  // with an MSR of an immediate that sets the mode its value holds (then
  // the value is that mode's bits).
  static constexpr std::uint8_t kKeepsMode = 0;
  static constexpr std::uint8_t kMayChangeMode = 0xFF;
  struct ModeEntry {
    std::uint32_t address = 1;  // block addresses are even: 1 is never one
    std::uint8_t shift = 2;     // ARM (2) or Thumb (1) instruction size shift
    std::uint8_t modeAfter = kMayChangeMode;
  };

  TranslatedCode(Board& board, Cpu& cpu);

  // The block hook's look-up: the entry of the block at `address`, whose
  // `address` is another when the block was not seen.
  const ModeEntry& modeOf(std::uint32_t address) const { return modes_[slot(address)]; }
  unsigned learnMode(std::uint32_t address, bool thumb, std::uint8_t modeAfter) {
    ModeEntry& e = modes_[slot(address)];
    e = {address, static_cast<std::uint8_t>(thumb ? 1 : 2), modeAfter};
    return e.shift;
  }
  void forgetModes() { modes_.fill({}); }

  // A block of `size` guest bytes translated; true once the buffer is to
  // be flushed. A fetch that faults does so while the engine translates the
  // block it starts: the block's room in the buffer is taken and never
  // reported (nor given back), and is charged with a size of 0. (A
  // prefetch abort taken again and again, a vector in erased flash that
  // jumps where nothing is fitted, filled the buffer in half a second and
  // crashed the engine.)
  bool charge(std::uint32_t size) {
    const bool full = budget_.charge(size);
    if (full) flushDue_ = true;
    return full;
  }
  void flushSoon() { flushDue_ = true; }
  // Before the engine runs: the flush that is due, between runs as it must be.
  void beforeRun() {
    if (flushDue_) flush();
    engineRan_ = true;
  }
  // Between runs only: the engine cannot flush its buffer safely in one.
  void flush();
  // A restored state: translations of code whose bytes the restore left
  // alone still describe it; only those of the pages it changed go
  // (Memory::changedByRestore). Once its TLB is flushed, the engine finds
  // translations by the physical address of their code, so one made under
  // another mapping is not taken for this one's (measured: a restore with
  // the MMU off after a run with it on through another table runs the
  // right code without a flush); but a drop goes by virtual address
  // through the MMU of the moment: with the MMU on, all of them go.
  void restored();

  void drop(std::uint32_t begin, std::uint64_t end);
  void dropAll();
  void dropAfterRun(std::uint32_t begin, std::uint32_t end) { dropAfterRun_ = {begin, end}; }
  void afterRun() {
    if (!dropAfterRun_) return;
    const auto [begin, end] = *std::exchange(dropAfterRun_, std::nullopt);
    drop(begin, end);
  }

 private:
  // At 256 entries the demonstration's blocks 512 bytes apart kept evicting each other.
  static constexpr std::size_t kModes = 4096;
  static std::size_t slot(std::uint32_t address) { return (address >> 1) & (kModes - 1); }

  Board& board_;
  Cpu& cpu_;
  std::array<ModeEntry, kModes> modes_{};
  TranslationBudget budget_;
  bool flushDue_ = false;   // the translation buffer is flushed before the engine runs again
  bool engineRan_ = false;  // the engine may hold translations: it has run since the last flush or drop
  // Translations to drop once the engine has stopped: code whose CP15
  // transfers were hooked after it was translated, a cut block, a cache line.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dropAfterRun_;
};

}  // namespace s3c2440
