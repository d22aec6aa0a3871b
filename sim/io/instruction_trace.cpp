/*
 * Writes a line for an executed instruction from the observer it installs in the board's control,
 * which the destructor removes because it holds this object. The text after the time is cached by
 * address, so a loop is disassembled once and then looked up.
 */
#include "io/instruction_trace.h"

#include <fmt/format.h>

#include "core/access_log.h"

namespace s3c2440 {

InstructionTrace::InstructionTrace(Board& board, OutputFile& out) : board_(board), out_(out) {
  board_.control().setInstructionObserver([this](std::uint32_t pc, Time t) { note(pc, t); });
}

InstructionTrace::~InstructionTrace() { board_.control().setInstructionObserver(nullptr); }

void InstructionTrace::note(std::uint32_t pc, Time time) {
  if (!board_.replay().fresh()) return;
  const bool thumb = board_.cpu().cpsr() & kCpsrThumb;
  std::uint8_t bytes[4] = {};
  const std::size_t length = thumb ? 2 : 4;
  board_.debugReadVirtual(pc, bytes, length);  // the code at its virtual address
  // Little-endian: bytes 30 02 9f e5 give e59f0230.
  const std::uint32_t opcode = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  Entry& e = cache_[pc];
  // A new entry has empty text; a changed opcode or Thumb state at the same pc also rebuilds it.
  if (e.text.empty() || e.opcode != opcode || e.thumb != thumb) {
    e.opcode = opcode;
    e.thumb = thumb;
    e.text = fmt::format("{:08x} {:<24} {:0{}x}  {}", pc, board_.describe(pc), opcode, thumb ? 4 : 8,
                         disassembler_.text(pc, bytes, length, thumb));
  }
  out_.write(fmt::format("{} {}\n", AccessLog::formatTime(time), e.text));
}

}  // namespace s3c2440
