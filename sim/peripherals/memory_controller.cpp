/*
 * Keeps the memory controller's registers as plain stored values and derives from them whether the
 * SDRAM can be used and whether it is in self refresh. A guest write, a reset and
 * prepareAsLoader() all end in announceChanges(), which compares both answers with the last ones
 * announced and calls the listener on a difference. That the mode register was written is a flag
 * of its own, because no register value shows it.
 */
#include "peripherals/memory_controller.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

using M = MemoryController;

constexpr Field kSdramBankFields[] = {M::kMemoryType};
constexpr Field kRefreshFields[] = {M::kRefreshEnable, M::kSelfRefresh};

// Timing fields are held, not modelled.
constexpr RegisterSpec kRegisters[] = {
    {.name = "BWSCON", .offset = 0x00, .width = 4},
    {.name = "BANKCON0", .offset = 0x04, .width = 4, .resetValue = 0x0700},
    {.name = "BANKCON1", .offset = 0x08, .width = 4, .resetValue = 0x0700},
    {.name = "BANKCON2", .offset = 0x0C, .width = 4, .resetValue = 0x0700},
    {.name = "BANKCON3", .offset = 0x10, .width = 4, .resetValue = 0x0700},
    {.name = "BANKCON4", .offset = 0x14, .width = 4, .resetValue = 0x0700},
    {.name = "BANKCON5", .offset = 0x18, .width = 4, .resetValue = 0x0700},
    {.name = "BANKCON6", .offset = 0x1C, .width = 4, .resetValue = 0x18008, .fields = kSdramBankFields},
    {.name = "BANKCON7", .offset = 0x20, .width = 4, .resetValue = 0x18008, .fields = kSdramBankFields},
    {.name = "REFRESH", .offset = 0x24, .width = 4, .resetValue = 0xAC0000, .fields = kRefreshFields},
    {.name = "BANKSIZE", .offset = 0x28, .width = 4, .resetValue = 0x2},
    {.name = "MRSRB6", .offset = 0x2C, .width = 4},
    {.name = "MRSRB7", .offset = 0x30, .width = 4},
};
// These references pick entries of kRegisters by position, so inserting or moving a row there
// means renumbering them.
constexpr const RegisterSpec& BANKCON6 = kRegisters[7];
constexpr const RegisterSpec& REFRESH = kRegisters[9];
constexpr const RegisterSpec& MRSRB6 = kRegisters[11];

constexpr std::uint32_t kMemoryTypeSdram = 3;

// What a boot loader leaves, in register order from BWSCON to MRSRB7: the
// same words the start-up code loads.
constexpr std::uint32_t kLoaderValues[] = {
    0x22111120, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700,
    0x00018009, 0x00018009, 0x00AA0675, 0x00000032, 0x00000030, 0x00000030,
};
static_assert(std::size(kLoaderValues) == std::size(kRegisters));

}  // namespace

MemoryController::MemoryController(Diagnostics& diagnostics)
    : Peripheral("MEMCTL", kBase, 0x1000, diagnostics) {
  // Must come first: reset() fills the register file made here and then reads BANKCON6 and REFRESH
  // from it.
  defineRegisters(kRegisters);
  reset(ResetCause::PowerOn);
}

// The SDRAM power-up sequence runs when its mode register is set, so the
// first write to MRSRB6 after reset is what makes bank 6 usable (once it is
// also typed as SDRAM and refreshed). Timing fields are held, not modelled.
bool MemoryController::sdramReady() const {
  // The reset values already pass the first two tests: 0x18008 has 3 in bits 16:15 and 0xAC0000
  // has bit 23 set. After a plain reset only the flag is missing.
  return kMemoryType.get(reg(BANKCON6)) == kMemoryTypeSdram && kRefreshEnable.get(reg(REFRESH)) &&
         modeRegisterSet_;
}

bool MemoryController::selfRefresh() const { return kSelfRefresh.get(reg(REFRESH)) != 0; }

std::uint32_t MemoryController::value(std::uint32_t offset) const {
  const RegisterSpec* reg = findRegister(offset);
  // findRegister() rounds down to the word, so 0x1D would find BANKCON6 at 0x1C; the second test
  // rejects it.
  if (!reg || reg->offset != offset)
    throw std::out_of_range(fmt::format("memory controller has no register at +{:#x}", offset));
  return registerFile_[*reg];
}

void MemoryController::reset(ResetCause cause) {
  Peripheral::reset(cause);
  modeRegisterSet_ = false;
  announceChanges();
}

void MemoryController::prepareAsLoader() {
  // Stores directly, past onWrite(), so the flag must be set by hand below and the listener hears
  // of the finished set-up once, not of each step.
  for (std::size_t i = 0; i < std::size(kRegisters); ++i) reg(kRegisters[i]) = kLoaderValues[i];
  modeRegisterSet_ = true;
  announceChanges();
}

void MemoryController::announceChanges() {
  if (announcedReady_ == sdramReady() && announcedSelfRefresh_ == selfRefresh()) return;
  // Stored before the call, so a listener that leads back here compares with the new values and
  // does not repeat the news.
  announcedReady_ = sdramReady();
  announcedSelfRefresh_ = selfRefresh();
  if (sdramListener_) sdramListener_();
}

void MemoryController::onWrite(const RegisterSpec& r, std::uint32_t, std::uint32_t) {
  // Any value counts, even one equal to what the register holds.
  if (&r == &MRSRB6) modeRegisterSet_ = true;
  announceChanges();
}

void MemoryController::state(StateIo& io) {
  Peripheral::state(io);
  io(modeRegisterSet_);
  io(announcedReady_);
  io(announcedSelfRefresh_);
}

}  // namespace s3c2440
