#include "core/interrupt_loop.h"

#include <algorithm>

#include "core/instruction_effects.h"

namespace s3c2440 {

namespace {
constexpr unsigned kLongestBackOff = 1024;  // entries
}

std::optional<std::uint64_t> InterruptLoop::noteEntry(std::uint32_t pc, const CoreRegisters& interrupted,
                                                      std::uint32_t handlerSp, std::uint64_t retired) {
  const bool repeats = open_ && pc == pc_ && interrupted == interrupted_ && handlerSp == handlerSp_ &&
                       retired > retired_ && retired - retired_ == looked_;
  std::optional<std::uint64_t> round;
  if (repeats) {
    round = retired - retired_;
    failures_ = 0;
  } else if (open_) {
    failed();
  }
  open_ = backOff_ == 0;
  pc_ = pc;
  interrupted_ = interrupted;
  handlerSp_ = handlerSp;
  retired_ = retired;
  looked_ = 0;
  return round;
}

void InterruptLoop::failed() {
  failures_ = std::min(failures_ + 1, 11u);
  backOff_ = std::min(kLongestBackOff, (1u << failures_) - 1);
}

void InterruptLoop::noteBlock(std::uint32_t address, std::uint32_t size, bool thumb, std::uint64_t instructions) {
  if (!open_) return;
  if (thumb || !cleanBlock(address, size)) {
    open_ = false;
    return failed();
  }
  looked_ += instructions;
}

bool InterruptLoop::cleanBlock(std::uint32_t address, std::uint32_t size) {
  const std::uint64_t key = std::uint64_t{address} << 32 | size;
  if (auto known = blocks_.find(key); known != blocks_.end()) return known->second;
  bool clean = true;
  for (std::uint32_t at = address; at < address + size && clean; at += 4) clean = effectOf(fetch_(at)).registersOnly;
  return blocks_[key] = clean;
}

}  // namespace s3c2440
