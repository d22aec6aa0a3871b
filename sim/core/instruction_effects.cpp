#include "core/instruction_effects.h"

namespace s3c2440 {

InstructionEffect effectOf(std::uint32_t insn) {
  if ((insn >> 28) == 0xF) return {false, false};  // unconditional space: not ARMv4
  const std::uint32_t rd = insn >> 12 & 0xF;
  const bool load = insn >> 20 & 1;
  if ((insn & 0x0FB000F0) == 0x01000000) return {true, rd == 15};  // MRS
  if ((insn & 0x0FFFFFF0) == 0x012FFF10) return {true, true};      // BX
  if ((insn & 0x0FC000F0) == 0x00000090 || (insn & 0x0F8000F0) == 0x00800090)  // MUL/MLA, long multiplies
    return {true, (insn >> 16 & 0xF) == 15 || rd == 15};
  if ((insn & 0x0FB00FF0) == 0x01000090) return {false, false};                // SWP
  if ((insn & 0x0E000090) == 0x00000090 && (insn & 0x60) != 0)                 // halfword and signed transfers
    return {load, load && rd == 15};
  if ((insn & 0x0C000000) == 0x00000000) {  // data processing
    const unsigned opcode = insn >> 21 & 0xF;
    const bool compares = opcode >= 8 && opcode <= 11;
    if (compares && !(insn >> 20 & 1)) return {false, false};  // MSR and the rest of that space
    return {true, !compares && rd == 15};
  }
  if ((insn & 0x0C000000) == 0x04000000) return {load, load && rd == 15};  // LDR/LDRB, STR/STRB
  if ((insn & 0x0E000000) == 0x08000000) {                                 // LDM/STM
    const bool pc = insn & 0x8000;
    // LDM^ without the PC loads the User bank: registers the current mode does not see.
    const bool userBank = (insn & 0x00400000) && !pc;
    return {load && !userBank, load && pc};
  }
  if ((insn & 0x0E000000) == 0x0A000000) return {true, true};  // B/BL
  return {false, false};                                       // coprocessors, SWI, undefined
}

}  // namespace s3c2440
