/*
 * Turns one instruction at a time into text, through two Capstone handles, one for each
 * instruction state, that stay open as long as the object lives.
 */
#include "io/disassembler.h"

#include <capstone/capstone.h>
#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

Disassembler::Disassembler() {
  if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &arm_) != CS_ERR_OK || cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &thumb_) != CS_ERR_OK)
    throw std::runtime_error("cannot open the Capstone disassembler");
}

Disassembler::~Disassembler() {
  cs_close(&arm_);
  cs_close(&thumb_);
}

std::string Disassembler::text(std::uint32_t address, const std::uint8_t* bytes, std::size_t length, bool thumb) {
  cs_insn* insn = nullptr;
  const std::size_t n = cs_disasm(thumb ? thumb_ : arm_, bytes, length, address, 1, &insn);
  std::string s;
  if (n == 0) {
    std::uint32_t word = 0;
    // Bytes are joined lowest first: 78 56 34 12 becomes 0x12345678.
    for (std::size_t i = 0; i < length && i < 4; ++i) word |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    // The widths count the 0x, giving 4 or 8 digits.
    s = fmt::format("{} {:#0{}x}", length == 2 ? ".short" : ".word", word, length == 2 ? 6 : 10);
  } else {
    s = insn[0].op_str[0] ? fmt::format("{} {}", insn[0].mnemonic, insn[0].op_str) : std::string(insn[0].mnemonic);
    // Capstone allocated the array, so it is freed once its text is copied.
    cs_free(insn, n);
  }
  return s;
}

}  // namespace s3c2440
