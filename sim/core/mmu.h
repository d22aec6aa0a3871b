// The ARM920T's translation of virtual addresses, as its MMU makes it: the
// FCSE relocation of the low 32 MiB, the two-level tables (sections, coarse
// and fine tables; large, small and tiny pages), domains and access
// permissions, and the fault status each failed check gives.
//
// The engine translates the core's own accesses itself. This walker is for
// everything else that looks at the guest by its addresses: the status and
// address of an abort the engine raised, the instruction behind a
// peripheral access, the poll detector, traces and the debugger. It keeps
// its answers like a TLB: tables the guest rewrites take effect after a TLB
// invalidation or a write to the control, base, domain or PID register,
// which the executor reports with flush().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace s3c2440 {

class Cpu;
class Memory;

enum class AccessKind { Read, Write, Fetch };

// Fault status codes (FSR bits 3:0).
enum FaultStatus : std::uint8_t {
  kFaultAlignment = 0x1,
  kFaultTranslationSection = 0x5,
  kFaultTranslationPage = 0x7,
  kFaultExternalNonLineSection = 0x8,  // an external abort on a non-cacheable access
  kFaultDomainSection = 0x9,
  kFaultExternalNonLinePage = 0xA,
  kFaultDomainPage = 0xB,
  kFaultExternalFirstLevel = 0xC,
  kFaultPermissionSection = 0xD,
  kFaultExternalSecondLevel = 0xE,
  kFaultPermissionPage = 0xF,
};

struct Translation {
  bool ok = false;
  std::uint32_t physical = 0;
  std::uint8_t status = 0;  // the fault when !ok
  std::uint8_t domain = 0;
  bool page = false;  // reached through a second-level table (external aborts say page, not section)
  // The FSR the core writes for this fault: domain in 7:4, status in 3:0.
  std::uint32_t fsr() const { return static_cast<std::uint32_t>(domain) << 4 | status; }
};

class Mmu {
 public:
  Mmu(const Cpu& cpu, const Memory& memory) : cpu_(cpu), memory_(memory) {}

  // The guest changed the tables' base, the domains, the PID or the control
  // register, or invalidated the TLB: the next translation reads them again.
  void flush() { stale_ = true; }

  bool enabled() { return stale_ ? state().enabled : state_.enabled; }  // asked at every peripheral access
  // The modified virtual address: the FCSE PID relocates the low 32 MiB.
  std::uint32_t modified(std::uint32_t va);

  // What the core's access of `kind` to `va` in a privileged mode or in User
  // mode finds: the physical address, or the fault it takes.
  Translation translate(std::uint32_t va, AccessKind kind, bool privileged);
  // Where `va` is, for a look that checks no permission (a debugger, the
  // instruction behind an access); nothing when no table maps it.
  std::optional<std::uint32_t> physical(std::uint32_t va) {
    if (!stale_ && !state_.enabled) return va;  // the common case of bare-metal code, inline
    return walkedPhysical(va);
  }
  // The walk for `va` in words: where it leads, through what, or the fault.
  std::string describe(std::uint32_t va);

 private:
  struct State {
    bool enabled = false, system = false, rom = false;  // c1 M, S, R
    std::uint32_t base = 0, domains = 0, pid = 0;      // c2, c3, c13
  };
  struct Walk {
    Translation t;
    std::uint8_t ap = 0;  // the access permission bits of the part of the page `va` is in
  };
  const State& state();
  std::optional<std::uint32_t> walkedPhysical(std::uint32_t va);
  Walk walk(std::uint32_t mva);
  bool permits(std::uint8_t ap, AccessKind kind, bool privileged) const;
  bool readWord(std::uint32_t pa, std::uint32_t& word) const;

  const Cpu& cpu_;
  const Memory& memory_;
  State state_;
  bool stale_ = true;

  // Walks that found a mapping, by 1 KiB page of MVA (the smallest page).
  struct Entry {
    std::uint32_t page = ~0u;  // MVA >> 10; all ones when unused
    std::uint32_t physical = 0;
    std::uint8_t ap = 0;
    std::uint8_t domain = 0;
    bool second = false;
  };
  std::array<Entry, 256> tlb_{};
};

}  // namespace s3c2440
