#include "core/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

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

std::uint8_t* zeroedPages(std::size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error(fmt::format("cannot reserve {} bytes of board memory", size));
  return static_cast<std::uint8_t*>(p);
}

// Zero again, handing the pages back to the system.
void rezero(std::uint8_t* bytes, std::size_t size) {
  if (madvise(bytes, size, MADV_DONTNEED) != 0) std::memset(bytes, 0, size);
}

}  // namespace

Memory::Memory()
    : flash_{kFlashBase, kFlashSize, zeroedPages(kFlashSize)},
      sdram_{kSdramBase, kSdramSize, zeroedPages(kSdramSize)},
      sram_{kSramBase, kSramSize, zeroedPages(kSramSize)} {
  eraseFlash();
}

Memory::~Memory() {
  for (const Region& r : {flash_, sdram_, sram_}) munmap(r.bytes, r.size);
}

void Memory::map(uc_engine* uc) {
  auto check = [](uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("unicorn: map {}: {}", what, uc_strerror(err)));
  };
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.bytes), "flash");
  check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram_.bytes), "internal SRAM");
  check(uc_mem_map_ptr(uc, kSdramBase, kSdramSize, protectionOf(sdramAccess_), sdram_.bytes), "SDRAM");
}

void Memory::setSdramAccess(uc_engine* uc, SdramAccess access) {
  if (access == sdramAccess_) return;
  uc_mem_protect(uc, kSdramBase, kSdramSize, protectionOf(access));
  sdramAccess_ = access;
}

const std::uint8_t* Memory::bytes(std::uint32_t address, std::size_t length) const {
  for (const Region& r : {flash_, sdram_, sram_}) {
    if (address >= r.base && address - r.base <= r.size && length <= r.size - (address - r.base))
      return r.bytes + (address - r.base);
  }
  return nullptr;
}

std::uint8_t* Memory::bytes(std::uint32_t address, std::size_t length) {
  auto* p = const_cast<std::uint8_t*>(std::as_const(*this).bytes(address, length));
  if (p && inFlash(address)) flashErased_ = false;
  return p;
}

void Memory::dropTranslations(uc_engine* uc) const {
  // Only the mapped ranges: a flush of the whole 4 GiB costs about fifty times more.
  uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc, kSdramBase, std::uint64_t{kSdramBase} + kSdramSize);
  uc_ctl_remove_cache(uc, kSramBase, std::uint64_t{kSramBase} + kSramSize);
}

void Memory::eraseFlash() {
  if (!flashErased_) std::memset(flash_.bytes, 0xFF, flash_.size);
  flashErased_ = true;
}

void Memory::fillSdram(std::uint32_t pattern) { fillSdram(pattern, kSdramBase, kSdramSize); }

void Memory::fillSdram(std::uint32_t pattern, std::uint32_t address, std::uint32_t length) {
  std::uint8_t* p = bytes(address, length);
  if (!p || !inSdram(address)) throw std::out_of_range(fmt::format("{:#x}+{:#x} is not in SDRAM", address, length));
  for (std::size_t i = 0; i + 4 <= length; i += 4) std::memcpy(p + i, &pattern, 4);
}

void Memory::clearSdram() { rezero(sdram_.bytes, sdram_.size); }

void Memory::state(StateIo& io) {
  for (Region* region : {&flash_, &sdram_, &sram_}) io.memory(region->bytes, region->size);
  io(flashErased_);
}

}  // namespace s3c2440
