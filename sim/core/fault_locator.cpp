#include "core/fault_locator.h"

#include <bit>

namespace s3c2440 {

bool conditionPasses(std::uint32_t instruction, std::uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (instruction >> 28) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    case 0xE: return true;
    default: return false;  // 0xF: unconditional space, no loads or stores on ARMv4T
  }
}

namespace {

// Immediate-shifted register operand of a single data transfer.
std::uint32_t shiftedOffset(std::uint32_t instruction, std::uint32_t rm, std::uint32_t cpsr) {
  const unsigned amount = instruction >> 7 & 0x1F;
  switch (instruction >> 5 & 3) {
    case 0: return rm << amount;
    case 1: return amount ? rm >> amount : 0;
    case 2: return static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> (amount ? amount : 31));
    default:
      if (amount == 0) return (cpsr >> 29 & 1) << 31 | rm >> 1;  // RRX
      return std::rotr(rm, static_cast<int>(amount));
  }
}

// An unaligned word or halfword transfer: the bus sees the aligned unit
// (ARMv4), and the engine splits the access into the aligned units it
// spans. The range covers both, from the aligned start on.
AccessRange unaligned(AccessRange a) {
  const std::uint32_t start = a.first & ~(a.length - 1);
  return {start, a.first + a.length - start, a.addressRegisters};
}

// Loads, stores, swaps and their multiple forms, whatever their condition;
// not a load of a literal next to the code (PC-relative, never a peripheral).
bool mayAccessMemory(std::uint32_t insn) {
  if ((insn & 0x0C000000) == 0x04000000) return (insn >> 16 & 0xF) != 15;
  if ((insn & 0x0E000000) == 0x08000000) return true;
  return (insn & 0x0E000090) == 0x00000090 && ((insn & 0x60) != 0 || (insn & 0x0FB00FF0) == 0x01000090);
}

}  // namespace

std::optional<AccessRange> decodeAccess(std::uint32_t instruction, std::uint32_t pc,
                                        const std::function<std::uint32_t(int)>& reg,
                                        std::uint32_t cpsr) {
  if (!conditionPasses(instruction, cpsr)) return std::nullopt;
  auto value = [&](int n) { return n == 15 ? pc + 8 : reg(n); };
  const int rn = instruction >> 16 & 0xF;
  const bool pre = instruction >> 24 & 1, up = instruction >> 23 & 1;
  auto offsetAddress = [&](std::uint32_t offset) {
    const std::uint32_t base = value(rn);
    return pre ? (up ? base + offset : base - offset) : base;
  };

  // LDR/STR/LDRB/STRB (a register offset with bit 4 set is undefined instead)
  if ((instruction & 0x0C000000) == 0x04000000 && !((instruction & 0x02000010) == 0x02000010)) {
    const bool byte = instruction >> 22 & 1;
    std::uint16_t regs = 1u << rn;
    std::uint32_t offset = instruction & 0xFFF;
    if (instruction & 0x02000000) {
      const int rm = instruction & 0xF;
      offset = shiftedOffset(instruction, value(rm), cpsr);
      regs |= 1u << rm;
    }
    const std::uint32_t address = offsetAddress(offset);
    AccessRange range = unaligned(AccessRange{address, byte ? 1u : 4u, regs});
    range.address = address;
    return range;
  }
  // SWP/SWPB
  if ((instruction & 0x0FB00FF0) == 0x01000090) {
    return AccessRange{value(rn), (instruction >> 22 & 1) ? 1u : 4u, static_cast<std::uint16_t>(1u << rn), value(rn)};
  }
  // LDRH/STRH/LDRSB/LDRSH
  if ((instruction & 0x0E000090) == 0x00000090 && (instruction & 0x60) != 0) {
    std::uint16_t regs = 1u << rn;
    std::uint32_t offset;
    if (instruction & 0x00400000) {
      offset = (instruction >> 4 & 0xF0) | (instruction & 0xF);
    } else {
      const int rm = instruction & 0xF;
      offset = value(rm);
      regs |= 1u << rm;
    }
    const bool half = (instruction & 0x20) != 0;
    const std::uint32_t address = offsetAddress(offset);
    AccessRange range = unaligned(AccessRange{address, half ? 2u : 1u, regs});
    range.address = address;
    return range;
  }
  // LDM/STM
  if ((instruction & 0x0E000000) == 0x08000000) {
    const std::uint32_t count = std::popcount(instruction & 0xFFFF);
    const std::uint32_t base = value(rn);
    std::uint32_t first;
    if (up) first = pre ? base + 4 : base;
    else first = pre ? base - 4 * count : base - 4 * count + 4;
    return AccessRange{first, 4 * count, static_cast<std::uint16_t>(1u << rn), first};
  }
  return std::nullopt;
}

std::optional<ThumbAccess> decodeThumbAccess(std::uint16_t insn, std::uint32_t pc,
                                             const std::function<std::uint32_t(int)>& reg) {
  const unsigned rb = insn >> 3 & 7, ro = insn >> 6 & 7, offset5 = insn >> 6 & 0x1F;
  const bool load = insn >> 11 & 1;
  switch (insn >> 12) {
    case 0x4:
      if ((insn & 0x0800) == 0) return std::nullopt;
      return ThumbAccess{((pc + 4) & ~3u) + 4 * (insn & 0xFF), 4, true, false};  // LDR rd, [pc, #imm]
    case 0x5: {
      const std::uint32_t address = reg(static_cast<int>(rb)) + reg(static_cast<int>(ro));
      if ((insn & 0x0200) == 0) return ThumbAccess{address, (insn & 0x0400) ? 1u : 4u, load, false};
      const unsigned hs = insn >> 10 & 3;  // STRH, LDSB, LDRH, LDSH
      return ThumbAccess{address, hs == 1 ? 1u : 2u, hs != 0, false};
    }
    case 0x6: return ThumbAccess{reg(static_cast<int>(rb)) + 4 * offset5, 4, load, false};
    case 0x7: return ThumbAccess{reg(static_cast<int>(rb)) + offset5, 1, load, false};
    case 0x8: return ThumbAccess{reg(static_cast<int>(rb)) + 2 * offset5, 2, load, false};
    case 0x9: return ThumbAccess{reg(13) + 4 * (insn & 0xFF), 4, load, false};
    case 0xB: {
      if ((insn & 0x0600) != 0x0400) return std::nullopt;
      const std::uint32_t words = std::popcount(static_cast<unsigned>(insn & 0x1FF));  // the list and R (lr or pc)
      return ThumbAccess{load ? reg(13) : reg(13) - 4 * words, 4 * words, load, true};  // POP, PUSH
    }
    case 0xC: {
      const std::uint32_t words = std::popcount(static_cast<unsigned>(insn & 0xFF));
      return ThumbAccess{reg(insn >> 8 & 7), 4 * words, load, true};  // LDMIA, STMIA
    }
    default: return std::nullopt;
  }
}

std::uint16_t registersWritten(std::uint32_t instruction) {
  const std::uint16_t rd = 1u << (instruction >> 12 & 0xF);
  const std::uint16_t rn = 1u << (instruction >> 16 & 0xF);
  if ((instruction & 0x0E000000) == 0x08000000) {  // LDM/STM
    std::uint16_t w = (instruction >> 21 & 1) ? rn : 0;
    if (instruction >> 20 & 1) w |= instruction & 0xFFFF;
    return w;
  }
  if ((instruction & 0x0C000000) == 0x04000000) {  // LDR/STR
    const bool writeback = !(instruction >> 24 & 1) || (instruction >> 21 & 1);
    return static_cast<std::uint16_t>(((instruction >> 20 & 1) ? rd : 0) | (writeback ? rn : 0));
  }
  if ((instruction & 0x0F0000F0) == 0x00000090) return rd | rn;  // multiplies (long forms write both)
  if ((instruction & 0x0E000090) == 0x00000090) {  // halfword and swap forms
    const bool writeback = !(instruction >> 24 & 1) || (instruction >> 21 & 1);
    return static_cast<std::uint16_t>(rd | (writeback ? rn : 0));
  }
  if ((instruction & 0x0C000000) == 0x00000000) {  // data processing, MRS, MSR
    const unsigned opcode = instruction >> 21 & 0xF;
    const bool setsFlags = instruction >> 20 & 1;
    if (opcode >= 8 && opcode <= 11) {
      // TST/TEQ/CMP/CMN write no register; without S the space holds MRS (writes rd) and MSR
      const bool mrs = !setsFlags && !(instruction >> 21 & 1);
      return mrs ? rd : 0;
    }
    return rd;
  }
  return 0;
}

std::optional<FaultSite> locateFault(std::uint32_t blockStart, std::uint32_t blockSize,
                                     std::uint32_t faultAddress,
                                     const std::function<std::uint32_t(std::uint32_t)>& fetch,
                                     const std::function<std::uint32_t(int)>& reg,
                                     std::uint32_t cpsr,
                                     const std::function<std::uint32_t(std::uint32_t)>& toBus) {
  std::optional<FaultSite> site;
  std::uint16_t siteRegisters = 0;
  bool siteRegistersMoved = false;
  for (std::uint32_t pc = blockStart; pc < blockStart + blockSize; pc += 4) {
    const std::uint32_t instruction = fetch(pc);
    auto access = decodeAccess(instruction, pc, reg, cpsr);
    const bool covers = access && faultAddress - (toBus ? toBus(access->first) : access->first) < access->length;
    if (!site) {
      if (covers) {
        site = FaultSite{pc, false};
        siteRegisters = access->addressRegisters;
      }
      continue;
    }
    // Once a later instruction has moved the first match's address registers,
    // the first match may have run before the move and a later match may be
    // the one that failed.
    if (siteRegistersMoved && covers) site->ambiguous = true;
    if (registersWritten(instruction) & siteRegisters) siteRegistersMoved = true;
  }
  return site;
}



bool isFaultSite(std::uint32_t pc, std::uint32_t blockStart, std::uint32_t blockSize, std::uint32_t faultAddress,
                 const std::function<std::uint32_t(std::uint32_t)>& fetch,
                 const std::function<std::uint32_t(int)>& reg, std::uint32_t cpsr,
                 const std::function<std::uint32_t(std::uint32_t)>& toBus) {
  if (pc < blockStart || pc >= blockStart + blockSize) return false;
  for (std::uint32_t at = blockStart; at < pc; at += 4) {
    const std::uint32_t insn = fetch(at);
    // A literal load is no memory access to mayAccessMemory, but locateFault decodes it.
    if (mayAccessMemory(insn) || (insn & 0x0C000000) == 0x04000000) return false;
  }
  const auto access = decodeAccess(fetch(pc), pc, reg, cpsr);
  if (!access || faultAddress - (toBus ? toBus(access->first) : access->first) >= access->length) return false;
  // As locateFault: after a move of its address registers, a later access to the address makes it ambiguous.
  bool moved = false;
  for (std::uint32_t at = pc + 4; at < blockStart + blockSize; at += 4) {
    const std::uint32_t insn = fetch(at);
    if (moved && (mayAccessMemory(insn) || (insn & 0x0C000000) == 0x04000000)) {
      const auto later = decodeAccess(insn, at, reg, cpsr);
      if (later && faultAddress - (toBus ? toBus(later->first) : later->first) < later->length) return false;
    }
    if (registersWritten(insn) & access->addressRegisters) moved = true;
  }
  return true;
}

std::uint32_t AccessSites::find(std::uint64_t pass, std::uint32_t blockStart, std::uint32_t blockSize, std::uint32_t address,
                                const std::function<std::uint32_t(std::uint32_t)>& fetch,
                                const std::function<std::uint32_t(int)>& reg,
                                const std::function<std::uint32_t()>& cpsr,
                                const std::function<std::uint32_t(std::uint32_t)>& toBus) {
  if (pass != pass_ || blockStart != block_) {
    pass_ = pass;
    block_ = blockStart;
    cursor_ = blockStart;
  } else if ((fetch(cursor_) & 0x0E000000) != 0x08000000) {
    cursor_ += 4;
  }
  Memo& memo = memo_[((blockStart >> 2) + ((cursor_ - blockStart) >> 2) * 7) & (memo_.size() - 1)];
  if (memo.block == blockStart && memo.cursor == cursor_) {
    // Good again when nothing between the cursor and it could be the access.
    bool clear = true;
    for (std::uint32_t pc = cursor_; pc < memo.pc && clear; pc += 4) clear = !mayAccessMemory(fetch(pc));
    if (clear) {
      // The first load or store from the cursor, unconditional, to the same address as last time: the one.
      const std::uint32_t insn = fetch(memo.pc);
      if (insn >> 28 == 0xE && address == memo.address) return cursor_ = memo.pc;
      const auto access = decodeAccess(insn, memo.pc, reg, cpsr());
      if (access && address - (toBus ? toBus(access->first) : access->first) < access->length)
        return cursor_ = memo.pc;
    }
  }
  const auto site = locateFault(cursor_, blockStart + blockSize - cursor_, address, fetch, reg, cpsr(), toBus);
  if (!site) return blockStart;
  memo = {blockStart, cursor_, site->pc, address};
  cursor_ = site->pc;
  return site->pc;
}
}  // namespace s3c2440
