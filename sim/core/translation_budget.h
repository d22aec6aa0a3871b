// Unicorn 2.1.1 crashes when its translation buffer fills during a run: the
// flush frees the block the engine is about to chain the next one to
// (SIGSEGV in tb_set_jmp_target; a bare program of a million two-instruction
// blocks shows it). The executor therefore flushes the buffer itself,
// between runs, well before it can fill. This counts every block the engine
// translates (the engine reports each one it generates), each at an upper
// bound of its host code, and says when the flush is due. The buffer gives
// no room back when a translation is dropped, so a block translated again
// (its code rewritten, its translation dropped for a breakpoint or a cut,
// the same virtual address mapped to other code) counts again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace s3c2440 {

class TranslationBudget {
 public:
  explicit TranslationBudget(std::size_t bufferBytes) : limit_(bufferBytes / 2) {}

  // A block of `size` guest bytes translated; true once the blocks
  // translated since the last flush may have used half the buffer.
  bool charge(std::uint32_t size) {
    used_ += kBlockBytes + kBytesPerGuestByte * size;
    return used_ > limit_;
  }
  void flushed() { used_ = 0; }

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
};

}  // namespace s3c2440
