// The board's memories as the core sees them: 2 MiB NOR flash at 0 (read-only
// to the core), 64 MiB SDRAM at 0x30000000 (served only once the memory
// controller has set it up, and not while it is in self refresh), and the
// 4 KiB SRAM at 0x40000000. Host-side access bypasses the bus.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/state_io.h"
#include "core/page_writes.h"

namespace s3c2440 {

class Memory {
 public:
  static constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 2u << 20;
  static constexpr std::uint32_t kSdramBase = 0x30000000, kSdramSize = 64u << 20;
  static constexpr std::uint32_t kSramBase = 0x40000000, kSramSize = 4u << 10;

  // `trackWrites`: snapshots visit only the pages written since the last
  // one where the kernel can say which (core/page_writes.h); without it,
  // every page is compared with the snapshot's.
  explicit Memory(bool trackWrites = true);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Maps the three memories into the core's address space.
  void map(uc_engine* uc);

  // What SDRAM serves: nothing, instruction fetches only (self refresh with
  // the I-cache on), or everything.
  enum class SdramAccess { None, FetchOnly, All };
  void setSdramAccess(uc_engine* uc, SdramAccess access);
  SdramAccess sdramAccess() const { return sdramAccess_; }

  static bool inFlash(std::uint32_t a) { return a - kFlashBase < kFlashSize; }
  static bool inSdram(std::uint32_t a) { return a - kSdramBase < kSdramSize; }
  static bool inSram(std::uint32_t a) { return a - kSramBase < kSramSize; }

  // The bytes behind [address, address + length), or null unless one memory
  // holds them all. Flash handed out for writing is no longer taken as erased.
  std::uint8_t* bytes(std::uint32_t address, std::size_t length);
  const std::uint8_t* bytes(std::uint32_t address, std::size_t length) const;

  // Drops every translation of code in the three memories (what Unicorn has
  // translated of them runs no more).
  void dropTranslations(uc_engine* uc) const;

  void eraseFlash();                   // all ones, as erased NOR flash reads; no work if nothing wrote it since
  void fillSdram(std::uint32_t pattern);
  // [address, address + length) of SDRAM, in whole words.
  void fillSdram(std::uint32_t pattern, std::uint32_t address, std::uint32_t length);
  void clearSdram();

  // The three memories' bytes. What SDRAM serves follows from the memory
  // controller; the executor sets it again after a restore.
  //
  // The pages of the last snapshot saved or restored are kept: a page not
  // written since is saved as that page, shared, without reading it, and a
  // restore to a snapshot holding that same page leaves it alone (where
  // writes are tracked, a page never written is known to be zero). A page
  // all zero or all ones is shared by every snapshot that has one.
  void state(StateIo& io);
  // Where the last restore changed bytes: [begin, end) physical, in order.
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector<Range>& changedByRestore() const { return changedByRestore_; }

 private:
  // Anonymous mappings: pages read as zero and cost nothing until written,
  // so a board that never touches most of its SDRAM never pays for it.
  struct Region {
    Region(std::uint32_t base, std::size_t size, bool trackWrites);
    std::uint32_t base;
    std::size_t size;
    std::uint8_t* bytes;
    PageWrites writes;
    StatePages held;  // per page, what it holds, as of the last snapshot; null once written since
  };
  void savePages(StateIo& io, Region& region);
  void restorePages(StateIo& io, Region& region);
  std::array<Region*, 3> regions() { return {&flash_, &sdram_, &sram_}; }
  std::array<const Region*, 3> regions() const { return {&flash_, &sdram_, &sram_}; }

  Region flash_, sdram_, sram_;
  std::vector<Range> changedByRestore_;
  SdramAccess sdramAccess_ = SdramAccess::None;
  bool flashErased_ = false;
};

}  // namespace s3c2440
