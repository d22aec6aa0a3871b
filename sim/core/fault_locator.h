// Finds the instruction that caused a bus error inside a translated block.
//
// Unicorn reports a failed load or store with the PC at the start of the
// block, but with every other register exactly as it was just before the
// failing instruction ran. The faulting instruction is therefore the first
// load or store of the block whose access, computed from those registers and
// flags, covers the faulting address. This is exact unless an earlier access
// of the same block had its address registers moved onto the faulting address
// by a later instruction of that block; the locator reports that case.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace s3c2440 {

// Whether an ARM instruction's condition passes with these flags (0xF, the
// unconditional space of later architectures, never does on ARMv4T).
bool conditionPasses(std::uint32_t instruction, std::uint32_t cpsr);

struct FaultSite {
  std::uint32_t pc;   // address of the faulting instruction
  bool ambiguous;     // another access of the block could be the one
};

// `fetch(address)` reads an instruction word; `reg(n)` reads r0-r15 (r15 is
// not used: the locator substitutes the instruction's own address + 8);
// `cpsr` supplies the condition flags.
// `toBus` gives the address the bus sees for a virtual one (the MMU's
// translation; none: the same).
std::optional<FaultSite> locateFault(std::uint32_t blockStart, std::uint32_t blockSize,
                                     std::uint32_t faultAddress,
                                     const std::function<std::uint32_t(std::uint32_t)>& fetch,
                                     const std::function<std::uint32_t(int)>& reg,
                                     std::uint32_t cpsr,
                                     const std::function<std::uint32_t(std::uint32_t)>& toBus = {});

// Whether the instruction at `pc` of the block is the one locateFault
// would find, and unambiguously so, learnt without decoding the whole
// block again: no instruction before it can access memory, its own access
// covers the address with these registers, and no access after a move of
// its address registers covers it too. The check of a site found before
// for the same block.
bool isFaultSite(std::uint32_t pc, std::uint32_t blockStart, std::uint32_t blockSize, std::uint32_t faultAddress,
                 const std::function<std::uint32_t(std::uint32_t)>& fetch,
                 const std::function<std::uint32_t(int)>& reg, std::uint32_t cpsr,
                 const std::function<std::uint32_t(std::uint32_t)>& toBus = {});

// The bytes [first, first+length) that an ARM load/store at `pc` accesses, if it is one whose
// condition passes; for the decoder's tests. An unaligned word or halfword
// transfer covers its aligned unit too: from its start, longer than its width.
struct AccessRange {
  std::uint32_t first;
  std::uint32_t length;
  std::uint16_t addressRegisters;  // bit n set: rn takes part in the address
  std::uint32_t address = 0;       // the address the instruction gives (unaligned as it is; an LDM's first word)
};
std::optional<AccessRange> decodeAccess(std::uint32_t instruction, std::uint32_t pc,
                                        const std::function<std::uint32_t(int)>& reg,
                                        std::uint32_t cpsr);

// A Thumb load or store (ARMv4T): the address it gives, its bytes, whether
// it loads, and whether it moves several words one after the other.
struct ThumbAccess {
  std::uint32_t address, length;
  bool load, multiple;
};
std::optional<ThumbAccess> decodeThumbAccess(std::uint16_t instruction, std::uint32_t pc,
                                             const std::function<std::uint32_t(int)>& reg);

// Registers an instruction may write (bit n for rn), conservatively.
std::uint16_t registersWritten(std::uint32_t instruction);



// The instructions of the accesses a block makes, as they come. Accesses of
// one pass through a block come in program order: each search starts after
// the instruction of the previous access of the same pass, or at it when
// that was a load or store multiple (one access per word).
class AccessSites {
 public:
  // The instruction in [blockStart, blockStart + blockSize) that accesses `address`,
  // or blockStart when no instruction of the block matches. `pass` tells
  // passes apart (the instructions retired when the pass began).
  std::uint32_t find(std::uint64_t pass, std::uint32_t blockStart, std::uint32_t blockSize, std::uint32_t address,
                     const std::function<std::uint32_t(std::uint32_t)>& fetch,
                     const std::function<std::uint32_t(int)>& reg, const std::function<std::uint32_t()>& cpsr,
                     const std::function<std::uint32_t(std::uint32_t)>& toBus = {});

 private:
  std::uint64_t pass_ = ~std::uint64_t{0};
  std::uint32_t block_ = 0, cursor_ = 0;
  // Where the search from a cursor ended last time: checked first, as a
  // block makes the same accesses pass after pass.
  struct Memo {
    std::uint32_t block = 1, cursor = 0, pc = 0, address = 0;
  };
  std::array<Memo, 256> memo_{};
};
}  // namespace s3c2440
