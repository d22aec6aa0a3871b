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

// A page every snapshot that holds `fill` throughout shares.
std::shared_ptr<const StatePage> uniformPage(std::uint8_t fill) {
  auto page = std::make_shared<StatePage>();
  page->fill(fill);
  return page;
}

bool holds(const std::uint8_t* bytes, const StatePage& page) {
  return std::memcmp(bytes, page.data(), kStatePageBytes) == 0;
}

const std::shared_ptr<const StatePage>& zeroPage() {
  static const std::shared_ptr<const StatePage> zeros = uniformPage(0x00);
  return zeros;
}

// What a snapshot saves for the page at `bytes`: the page of the snapshot
// it is taken against, or of the last one, where the bytes are the same;
// else a copy.
std::shared_ptr<const StatePage> pageHolding(const std::uint8_t* bytes, const std::shared_ptr<const StatePage>* since,
                                             const std::shared_ptr<const StatePage>& last) {
  static const std::shared_ptr<const StatePage> ones = uniformPage(0xFF);
  if (since && holds(bytes, **since)) return *since;
  if (last && holds(bytes, *last)) return last;
  for (const auto* uniform : {&zeroPage(), &ones})
    if (bytes[0] == (*uniform)->front() && holds(bytes, **uniform)) return *uniform;
  auto copy = std::make_shared<StatePage>();
  std::memcpy(copy->data(), bytes, kStatePageBytes);
  return copy;
}

}  // namespace

Memory::Region::Region(std::uint32_t base, std::size_t size, bool trackWrites)
    : base(base), size(size), bytes(zeroedPages(size)), writes(bytes, size, trackWrites), held(size / kStatePageBytes) {
  // Zero until written: where writes are tracked, the first snapshot reads only what was.
  std::fill(held.begin(), held.end(), zeroPage());
}

Memory::Memory(bool trackWrites)
    : flash_(kFlashBase, kFlashSize, trackWrites),
      sdram_(kSdramBase, kSdramSize, trackWrites),
      sram_(kSramBase, kSramSize, trackWrites) {
  eraseFlash();
}

Memory::~Memory() {
  for (const Region* r : regions()) munmap(r->bytes, r->size);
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
  for (const Region* r : regions()) {
    if (address >= r->base && address - r->base <= r->size && length <= r->size - (address - r->base))
      return r->bytes + (address - r->base);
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

void Memory::clearSdram() {
  rezero(sdram_.bytes, sdram_.size);
  sdram_.writes.changedWithoutWrites();
}

void Memory::state(StateIo& io) {
  if (io.restoring()) changedByRestore_.clear();
  for (Region* region : regions()) io.restoring() ? restorePages(io, *region) : savePages(io, *region);
  io(flashErased_);
}

void Memory::savePages(StateIo& io, Region& region) {
  const std::vector<bool> written = region.writes.take();
  for (std::size_t i = 0; i < region.held.size(); ++i) {
    std::shared_ptr<const StatePage>& held = region.held[i];
    if (written[i] || !held) held = pageHolding(region.bytes + i * kStatePageBytes, io.sincePage(), held);
    io.page(held);
  }
}

// A page written since the last snapshot is forgotten before anything else,
// so that a restore refused halfway leaves no page taken for what it was.
void Memory::restorePages(StateIo& io, Region& region) {
  const std::vector<bool> written = region.writes.take();
  for (std::size_t i = 0; i < region.held.size(); ++i)
    if (written[i]) region.held[i].reset();
  for (std::size_t i = 0; i < region.held.size(); ++i) {
    const std::shared_ptr<const StatePage>& saved = io.nextPage();
    std::shared_ptr<const StatePage>& held = region.held[i];
    if (held == saved) continue;
    std::uint8_t* bytes = region.bytes + i * kStatePageBytes;
    // Unchanged bytes are not written: an untouched page of an anonymous
    // mapping stays unbacked, and its translations stay good.
    if (!holds(bytes, *saved)) {
      std::memcpy(bytes, saved->data(), kStatePageBytes);
      const auto at = static_cast<std::uint32_t>(region.base + i * kStatePageBytes);
      if (!changedByRestore_.empty() && changedByRestore_.back().second == at) changedByRestore_.back().second += kStatePageBytes;
      else changedByRestore_.push_back({at, at + static_cast<std::uint32_t>(kStatePageBytes)});
    }
    held = saved;
  }
  region.writes.take();  // the restore's own writes: the pages hold what `held` says
}

}  // namespace s3c2440
