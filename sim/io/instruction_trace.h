// --trace-instructions: a line per executed instruction with its board
// time, address, place in the image and disassembly:
//        0.000000333 0000017c ResetHandler+0xc         e59f0230  ldr r0, [pc, #0x230]
// (board time as --trace gives it, to the nanosecond)
// Tracing runs the core instruction by instruction (see README for the cost).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/board.h"
#include "io/disassembler.h"
#include "io/output_file.h"

namespace s3c2440 {

class InstructionTrace {
 public:
  // Writes to `out` (kept open by the caller) from now on.
  InstructionTrace(Board& board, OutputFile& out);
  ~InstructionTrace();
  InstructionTrace(const InstructionTrace&) = delete;
  InstructionTrace& operator=(const InstructionTrace&) = delete;

 private:
  void note(std::uint32_t pc, Time time);

  struct Entry {
    std::uint32_t opcode;
    bool thumb;
    std::string text;  // everything after the time
  };

  Board& board_;
  OutputFile& out_;
  Disassembler disassembler_;
  std::unordered_map<std::uint32_t, Entry> cache_;  // by address; the opcode tells when code changed
};

}  // namespace s3c2440
