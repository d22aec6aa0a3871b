// What an ARM instruction can change: only the core's registers (and which
// of them the PC), or more than that (memory, mode and status registers
// through MSR, coprocessors, an exception). The loop proofs rest on it.
#pragma once

#include <cstdint>

namespace s3c2440 {

struct InstructionEffect {
  bool registersOnly;  // writes nothing but general registers and flags (a load may write the PC)
  bool writesPc;
};

InstructionEffect effectOf(std::uint32_t insn);

}  // namespace s3c2440
