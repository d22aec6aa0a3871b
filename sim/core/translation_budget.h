// Unicorn 2.1.1 crashes when its translation buffer fills during a run: the
// flush frees the block the engine is about to chain the next one to
// (SIGSEGV in tb_set_jmp_target; a bare program of a million two-instruction
// blocks shows it). The executor therefore flushes the buffer itself,
// between runs, well before it can fill. This counts the blocks the engine
// has translated since the last flush, each at an upper bound of its host
// code, and says when the flush is due.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace s3c2440 {

class TranslationBudget {
 public:
  explicit TranslationBudget(std::size_t bufferBytes) : limit_(bufferBytes / 2) {}

  // A block of `size` guest bytes the engine runs; true once the blocks new
  // since the last flush may have used half the buffer.
  bool spent(std::uint32_t address, std::uint32_t size) {
    if (seen_.insert(address).second) return charge(size);
    return used_ > limit_;
  }
  // A block of `size` guest bytes translated out of sight of spent() (one
  // cut short at an exact stop).
  bool charge(std::uint32_t size) {
    used_ += kBlockBytes + kBytesPerGuestByte * size;
    return used_ > limit_;
  }
  // The translations of [begin, end) were dropped: the blocks that held
  // those bytes count again when they run (the old code keeps its room).
  void dropped(std::uint32_t begin, std::uint64_t end) {
    seen_.erase(seen_.lower_bound(firstBlockReaching(begin)),
                end > 0xFFFFFFFFu ? seen_.end() : seen_.lower_bound(end));
  }
  void flushed() {
    seen_.clear();
    used_ = 0;
  }
  static constexpr std::uint32_t kLongestBlock = 512 * 4;  // guest bytes: the engine's limit of 512 instructions
  // The lowest start of a block that can reach `address`.
  static constexpr std::uint32_t firstBlockReaching(std::uint32_t address) {
    return address > kLongestBlock ? address - kLongestBlock + 2 : 0;
  }

 private:
  // Host code per block and per guest byte, generously: a word load or
  // store with its TLB look-up is under 100 bytes of x86, an LDM of 16
  // registers under 2 KiB.
  static constexpr std::size_t kBlockBytes = 1024, kBytesPerGuestByte = 64;
  std::size_t limit_, used_ = 0;
  std::set<std::uint32_t> seen_;  // start addresses of the blocks translated since the flush
};

}  // namespace s3c2440
