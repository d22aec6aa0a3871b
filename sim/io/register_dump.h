// The core's registers as a block of text for a person reading a fault:
// r0-r15 of the current mode, cpsr and spsr decoded, the mode's banked sp
// and lr, with pc and lr placed in the image (symbol+offset).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/cpu.h"

namespace s3c2440 {

class Board;

// "[ svc I F nZCv ]": the mode and the flags of a status register.
std::string describeStatus(std::uint32_t psr);

// Lines ending in '\n'; `where` gives "symbol+0x1c" for an address.
std::string registerDump(Cpu& cpu, const std::function<std::string(std::uint32_t)>& where);
std::string registerDump(Board& board);

// Prints the dump to `out` when the core takes an abort or an undefined
// instruction: in the exception's mode, so lr names the faulting
// instruction (+8 for a data abort, +4 otherwise) and spsr the state before.
// Only the first fault of its kind at each instruction is dumped (its
// diagnostic counts the repeats), and at most kMaxRegisterDumps in a run.
inline constexpr std::size_t kMaxRegisterDumps = 32;
void dumpRegistersOnAborts(Board& board, std::FILE* out);

}  // namespace s3c2440
