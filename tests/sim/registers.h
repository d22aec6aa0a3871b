// Register access by the names the register map gives them, at the width the
// model declares: tests say "WTCON", not an offset.
#pragma once

#include <cstdint>
#include <string_view>

#include "peripherals/peripheral.h"

namespace s3c2440 {

inline std::uint32_t readRegister(Peripheral& block, std::string_view name) {
  const RegisterSpec& r = block.registerNamed(name);
  return block.read(r.offset, r.width);
}

inline void writeRegister(Peripheral& block, std::string_view name, std::uint32_t value) {
  const RegisterSpec& r = block.registerNamed(name);
  block.write(r.offset, r.width, value);
}

}  // namespace s3c2440
