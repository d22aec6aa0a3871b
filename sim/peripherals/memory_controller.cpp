#include "peripherals/memory_controller.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

constexpr RegisterSpec kRegisters[] = {
    {"BWSCON", 0x00, 4, 0x00000000},   {"BANKCON0", 0x04, 4, 0x00000700},
    {"BANKCON1", 0x08, 4, 0x00000700}, {"BANKCON2", 0x0C, 4, 0x00000700},
    {"BANKCON3", 0x10, 4, 0x00000700}, {"BANKCON4", 0x14, 4, 0x00000700},
    {"BANKCON5", 0x18, 4, 0x00000700}, {"BANKCON6", 0x1C, 4, 0x00018008},
    {"BANKCON7", 0x20, 4, 0x00018008}, {"REFRESH", 0x24, 4, 0x00AC0000},
    {"BANKSIZE", 0x28, 4, 0x00000002}, {"MRSRB6", 0x2C, 4, 0x00000000},
    {"MRSRB7", 0x30, 4, 0x00000000},
};
const RegisterSpec& kBankcon6 = kRegisters[7];
const RegisterSpec& kRefresh = kRegisters[9];
constexpr std::uint32_t kMrsrb6Offset = 0x2C;

constexpr std::uint32_t kMemoryTypeSdram = 3;  // BANKCON6 MT, bits 16:15
constexpr std::uint32_t kRefreshEnable = 1u << 23;
constexpr std::uint32_t kSelfRefresh = 1u << 22;

// What a boot loader leaves, in register order from BWSCON to MRSRB7: the
// same words the start-up code loads.
constexpr std::uint32_t kLoaderValues[] = {
    0x22111120, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700,
    0x00018009, 0x00018009, 0x00AA0675, 0x00000032, 0x00000030, 0x00000030,
};
static_assert(std::size(kLoaderValues) == std::size(kRegisters));

}  // namespace

MemoryController::MemoryController(Diagnostics& diagnostics)
    : Peripheral("memctl", kBase, 0x1000, diagnostics), regs_(kRegisters) {
  defineRegisters(kRegisters);
  reset();
}

// The SDRAM power-up sequence runs when its mode register is set, so the
// first write to MRSRB6 after reset is what makes bank 6 usable (once it is
// also typed as SDRAM and refreshed). Timing fields are held, not modelled.
bool MemoryController::sdramReady() const {
  return ((regs_[kBankcon6] >> 15) & 3) == kMemoryTypeSdram && (regs_[kRefresh] & kRefreshEnable) &&
         modeRegisterSet_;
}

bool MemoryController::selfRefresh() const { return (regs_[kRefresh] & kSelfRefresh) != 0; }

std::uint32_t MemoryController::value(std::uint32_t offset) const {
  const RegisterSpec* reg = findRegister(offset);
  if (!reg || reg->offset != offset)
    throw std::out_of_range(fmt::format("memory controller has no register at +{:#x}", offset));
  return regs_[*reg];
}

void MemoryController::reset() {
  const bool ready = sdramReady(), self = selfRefresh();
  regs_.reset();
  modeRegisterSet_ = false;
  notifyIfChanged(ready, self);
}

void MemoryController::prepareAsLoader() {
  const bool ready = sdramReady(), self = selfRefresh();
  for (std::size_t i = 0; i < std::size(kRegisters); ++i) regs_[kRegisters[i]] = kLoaderValues[i];
  modeRegisterSet_ = true;
  notifyIfChanged(ready, self);
}

void MemoryController::notifyIfChanged(bool wasReady, bool wasSelfRefresh) {
  if ((wasReady != sdramReady() || wasSelfRefresh != selfRefresh()) && sdramListener_)
    sdramListener_();
}

std::uint32_t MemoryController::readRegister(const RegisterSpec& reg) { return regs_[reg]; }

void MemoryController::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  const bool ready = sdramReady(), self = selfRefresh();
  regs_[reg] = value;
  if (reg.offset == kMrsrb6Offset) modeRegisterSet_ = true;
  notifyIfChanged(ready, self);
}

}  // namespace s3c2440
