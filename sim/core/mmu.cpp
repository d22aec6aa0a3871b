#include "core/mmu.h"

#include <fmt/format.h>

#include <cstring>

#include "core/cpu.h"
#include "core/memory.h"

namespace s3c2440 {
namespace {

constexpr std::uint32_t kCp15Mmu = 1u << 0, kCp15System = 1u << 8, kCp15Rom = 1u << 9;

// Domain access (c3, two bits per domain).
enum : std::uint32_t { kNoAccess = 0, kClient = 1, kReserved = 2, kManager = 3 };

}  // namespace

const Mmu::State& Mmu::state() {
  if (stale_) {
    const std::uint32_t control = cpu_.cp15(1, 0);
    state_.enabled = control & kCp15Mmu;
    state_.system = control & kCp15System;
    state_.rom = control & kCp15Rom;
    state_.base = cpu_.cp15(2, 0) & 0xFFFFC000;
    state_.domains = cpu_.cp15(3, 0);
    state_.pid = cpu_.cp15(13, 0) & 0xFE000000;
    tlb_.fill({});
    stale_ = false;
  }
  return state_;
}

std::uint32_t Mmu::modified(std::uint32_t va) { return va < (32u << 20) ? va + state().pid : va; }

bool Mmu::readWord(std::uint32_t pa, std::uint32_t& word) const {
  const std::uint8_t* p = memory_.bytes(pa, 4);
  if (!p) return false;
  std::memcpy(&word, p, 4);
  return true;
}

// The table walk of the ARM920T: the first-level descriptor indexed by MVA
// 31:20; a coarse table by 19:12, a fine table by 19:10. A table the walk
// cannot read (nothing fitted at its address) is an external abort on the
// translation. Tiny pages exist only in fine tables: one in a coarse table
// is taken as a translation fault, as QEMU's ARMv5 model takes it.
Mmu::Walk Mmu::walk(std::uint32_t mva) {
  Walk w;
  std::uint32_t first = 0;
  if (!readWord(state_.base | (mva >> 20) << 2, first)) {
    w.t.status = kFaultExternalFirstLevel;
    return w;
  }
  const std::uint32_t type = first & 3;
  if (type == 0) {
    w.t.status = kFaultTranslationSection;
    return w;
  }
  w.t.domain = static_cast<std::uint8_t>(first >> 5 & 0xF);
  if (type == 2) {  // section, 1 MiB
    w.t.ok = true;
    w.t.physical = (first & 0xFFF00000) | (mva & 0x000FFFFF);
    w.ap = static_cast<std::uint8_t>(first >> 10 & 3);
    return w;
  }
  w.t.page = true;
  const bool coarse = type == 1;
  const std::uint32_t address =
      coarse ? (first & 0xFFFFFC00) | ((mva >> 12) & 0xFF) << 2 : (first & 0xFFFFF000) | ((mva >> 10) & 0x3FF) << 2;
  std::uint32_t second = 0;
  if (!readWord(address, second)) {
    w.t.status = kFaultExternalSecondLevel;
    return w;
  }
  switch (second & 3) {
    case 1:  // large page, 64 KiB in four 16 KiB parts
      w.t.physical = (second & 0xFFFF0000) | (mva & 0xFFFF);
      w.ap = static_cast<std::uint8_t>(second >> (4 + 2 * ((mva >> 14) & 3)) & 3);
      break;
    case 2:  // small page, 4 KiB in four 1 KiB parts
      w.t.physical = (second & 0xFFFFF000) | (mva & 0xFFF);
      w.ap = static_cast<std::uint8_t>(second >> (4 + 2 * ((mva >> 10) & 3)) & 3);
      break;
    case 3:  // tiny page, 1 KiB
      if (coarse) {
        w.t.status = kFaultTranslationPage;
        return w;
      }
      w.t.physical = (second & 0xFFFFFC00) | (mva & 0x3FF);
      w.ap = static_cast<std::uint8_t>(second >> 4 & 3);
      break;
    default:
      w.t.status = kFaultTranslationPage;
      return w;
  }
  w.t.ok = true;
  return w;
}

// AP with the S and R bits of c1. AP 00 reads as: S=0 R=0 no access; S=1
// privileged read only; R=1 read only for all; S=1 R=1 reserved (no access).
// A fetch needs read permission.
bool Mmu::permits(std::uint8_t ap, AccessKind kind, bool privileged) const {
  const bool write = kind == AccessKind::Write;
  switch (ap) {
    case 0:
      if (write || (state_.system && state_.rom)) return false;
      if (state_.system) return privileged;
      return state_.rom;
    case 1: return privileged;
    case 2: return privileged || !write;
    default: return true;
  }
}

Translation Mmu::translate(std::uint32_t va, AccessKind kind, bool privileged) {
  if (!state().enabled) return {true, va, 0, 0, false};
  const std::uint32_t mva = modified(va);
  Entry& e = tlb_[(mva >> 10) & (tlb_.size() - 1)];
  Walk w;
  if (e.page == mva >> 10) {
    w.t = {true, e.physical | (mva & 0x3FF), 0, e.domain, e.second};
    w.ap = e.ap;
  } else {
    w = walk(mva);
    if (!w.t.ok) return w.t;
    e = {mva >> 10, w.t.physical & ~0x3FFu, w.ap, w.t.domain, w.t.page};
  }
  // Then the domain, then the permissions.
  const std::uint32_t access = state_.domains >> (2 * w.t.domain) & 3;
  Translation t = w.t;
  if (access == kNoAccess || access == kReserved) {
    t.ok = false;
    t.status = t.page ? kFaultDomainPage : kFaultDomainSection;
  } else if (access == kClient && !permits(w.ap, kind, privileged)) {
    t.ok = false;
    t.status = t.page ? kFaultPermissionPage : kFaultPermissionSection;
  }
  return t;
}

std::optional<std::uint32_t> Mmu::walkedPhysical(std::uint32_t va) {
  if (!state().enabled) return va;
  const std::uint32_t mva = modified(va);
  Entry& e = tlb_[(mva >> 10) & (tlb_.size() - 1)];
  if (e.page == mva >> 10) return e.physical | (mva & 0x3FF);
  const Walk w = walk(mva);
  if (!w.t.ok) return std::nullopt;
  e = {mva >> 10, w.t.physical & ~0x3FFu, w.ap, w.t.domain, w.t.page};
  return w.t.physical;
}

const char* faultName(std::uint8_t status) {
  switch (status) {
    case kFaultTranslationSection: return "translation fault (section)";
    case kFaultTranslationPage: return "translation fault (page)";
    case kFaultDomainSection: return "domain fault (section)";
    case kFaultDomainPage: return "domain fault (page)";
    case kFaultPermissionSection: return "permission fault (section)";
    case kFaultPermissionPage: return "permission fault (page)";
    case kFaultExternalFirstLevel: return "external abort on the first-level table";
    case kFaultExternalSecondLevel: return "external abort on the second-level table";
    default: return "fault";
  }
}

std::string Mmu::describe(std::uint32_t va) {
  if (!state().enabled) return fmt::format("{:#010x}: the MMU is off, the address is physical", va);
  const std::uint32_t mva = modified(va);
  std::string s = fmt::format("{:#010x}", va);
  if (mva != va) s += fmt::format(" (MVA {:#010x})", mva);
  const Walk w = walk(mva);
  if (!w.t.ok) return s + fmt::format(": {}, FSR {:#04x}", faultName(w.t.status), w.t.fsr());
  constexpr const char* kDomainAccess[] = {"no access", "client", "reserved", "manager"};
  constexpr const char* kAp[] = {"AP 00 (S and R decide)", "AP 01 (privileged read/write)",
                                 "AP 10 (user read only)", "AP 11 (read/write for all)"};
  s += fmt::format(" -> {:#010x}: {}, domain {} ({}), {}", w.t.physical, w.t.page ? "page" : "section",
                   w.t.domain, kDomainAccess[state_.domains >> (2 * w.t.domain) & 3], kAp[w.ap & 3]);
  return s;
}

}  // namespace s3c2440
