// ARMv4T instructions as text (Capstone), for instruction traces: one
// instruction at a time, ARM or Thumb state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace s3c2440 {

class Disassembler {
 public:
  Disassembler();
  ~Disassembler();
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  // "ldr r0, [pc, #0x10]" for the instruction in `bytes` (4 in ARM state, 2
  // or 4 in Thumb), or ".word 0x..." where there is none.
  std::string text(std::uint32_t address, const std::uint8_t* bytes, std::size_t length, bool thumb);

 private:
  std::size_t arm_ = 0, thumb_ = 0;  // Capstone handles
};

}  // namespace s3c2440
