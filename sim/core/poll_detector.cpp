#include "core/poll_detector.h"

#include "core/instruction_effects.h"

namespace s3c2440 {
namespace {

constexpr unsigned kRepeats = 2;  // reads with every register as at the previous one
constexpr std::uint32_t kLoopBytes = 32;     // a poll loop is at most eight instructions

bool isBranch(std::uint32_t insn) { return (insn & 0x0F000000) == 0x0A000000 && (insn >> 28) != 0xF; }

std::uint32_t branchTarget(std::uint32_t insn, std::uint32_t pc) {
  const auto offset = static_cast<std::int32_t>(insn << 8) >> 6;  // sign-extended, times 4
  return pc + 8 + static_cast<std::uint32_t>(offset);
}

// Instructions a poll loop may hold besides its branches: those that write
// registers only and not the PC. Nothing that stores, changes mode or
// coprocessor state, or leaves the loop otherwise.
bool harmless(std::uint32_t insn) {
  const InstructionEffect effect = effectOf(insn);
  return effect.registersOnly && !effect.writesPc;
}

}  // namespace

void PollDetector::forget() {
  tracking_ = false;
  repeats_ = 0;
  proven_.reset();
}

void PollDetector::noteRead(std::uint32_t pc, std::uint32_t address, unsigned width, std::uint32_t value,
                            bool variesWithTime, const std::function<CoreRegisters()>& registers) {
  if (variesWithTime) return forget();
  const bool same = tracking_ && pc == pc_ && address == address_ && width == width_ && value == value_;
  if (!same) {
    // A new candidate: its registers are taken once it reads the same again.
    proven_.reset();
    tracking_ = true;
    pc_ = pc;
    address_ = address;
    width_ = width;
    value_ = value;
    repeats_ = 0;
    return;
  }
  const CoreRegisters now = registers();
  if (repeats_ > 0 && now == registers_) {
    if (++repeats_ >= kRepeats && !proven_) proven_ = loopAround(pc);
    return;
  }
  registers_ = now;
  repeats_ = 1;
}

std::optional<std::uint32_t> PollDetector::loopAround(std::uint32_t pc) {
  if (auto known = loops_.find(pc); known != loops_.end()) return known->second;
  std::optional<std::uint32_t> start;
  // Forward from the read to the backward branch that closes the loop;
  // conditional forward branches on the way are its exits.
  for (std::uint32_t at = pc; at < pc + kLoopBytes; at += 4) {
    const std::uint32_t insn = fetch_(at);
    if (isBranch(insn)) {
      if (insn & 0x01000000) break;  // BL: a call, not a loop
      const std::uint32_t target = branchTarget(insn, at);
      if (target > at) continue;
      if (target <= pc && pc - target < kLoopBytes) {
        bool clean = true;
        for (std::uint32_t i = target; i < at && clean; i += 4) {
          const std::uint32_t body = fetch_(i);
          clean = harmless(body) || (isBranch(body) && !(body & 0x01000000) && branchTarget(body, i) > at);
        }
        if (clean) start = target;
      }
      break;
    }
    if (!harmless(insn)) break;
  }
  loops_[pc] = start;
  return start;
}

}  // namespace s3c2440
