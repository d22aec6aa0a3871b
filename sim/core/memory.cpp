#include "core/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace s3c2440 {
namespace {

std::uint32_t protectionOf(Memory::SdramAccess access) {
  switch (access) {
    case Memory::SdramAccess::None: return UC_PROT_NONE;
    case Memory::SdramAccess::FetchOnly: return UC_PROT_EXEC;
    case Memory::SdramAccess::All: return UC_PROT_ALL;
  }
  return UC_PROT_NONE;
}

}  // namespace

Memory::Memory() : flash_(kFlashSize, 0xFF), sdram_(kSdramSize, 0), sram_(kSramSize, 0) {}

void Memory::map(uc_engine* uc) {
  auto check = [](uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("unicorn: map {}: {}", what, uc_strerror(err)));
  };
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "flash");
  check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "internal SRAM");
  check(uc_mem_map_ptr(uc, kSdramBase, kSdramSize, protectionOf(sdramAccess_), sdram_.data()), "SDRAM");
}

void Memory::setSdramAccess(uc_engine* uc, SdramAccess access) {
  if (access == sdramAccess_) return;
  uc_mem_protect(uc, kSdramBase, kSdramSize, protectionOf(access));
  sdramAccess_ = access;
}

const std::uint8_t* Memory::bytes(std::uint32_t address, std::size_t length) const {
  auto in = [&](const std::vector<std::uint8_t>& mem, std::uint32_t base) -> const std::uint8_t* {
    if (address < base || address - base > mem.size() || length > mem.size() - (address - base)) return nullptr;
    return mem.data() + (address - base);
  };
  if (const auto* p = in(flash_, kFlashBase)) return p;
  if (const auto* p = in(sdram_, kSdramBase)) return p;
  return in(sram_, kSramBase);
}

std::uint8_t* Memory::bytes(std::uint32_t address, std::size_t length) {
  return const_cast<std::uint8_t*>(std::as_const(*this).bytes(address, length));
}

void Memory::dropTranslations(uc_engine* uc) const {
  // Only the mapped ranges: a flush of the whole 4 GiB costs about fifty times more.
  uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc, kSdramBase, std::uint64_t{kSdramBase} + kSdramSize);
  uc_ctl_remove_cache(uc, kSramBase, std::uint64_t{kSramBase} + kSramSize);
}

void Memory::eraseFlash() { std::fill(flash_.begin(), flash_.end(), 0xFF); }

void Memory::fillSdram(std::uint32_t pattern) {
  for (std::size_t i = 0; i < sdram_.size(); i += 4) std::memcpy(sdram_.data() + i, &pattern, 4);
}

void Memory::clearSdram() { std::fill(sdram_.begin(), sdram_.end(), 0); }

}  // namespace s3c2440
