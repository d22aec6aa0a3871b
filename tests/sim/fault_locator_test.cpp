/*
 * Checks on hand-encoded ARM words how a data abort is traced back to the instruction that caused
 * it. decodeAccess turns one instruction and the register values into a byte range, locateFault
 * searches a block for the access that reaches the fault address, and isFaultSite tests one
 * already known pc without that search. Nothing is executed: each check works from a single
 * register snapshot, handed over through callbacks together with the CPSR, which decides whether
 * conditional instructions count.
 */
#include "core/fault_locator.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

namespace s3c2440 {
namespace {

struct Program {
  std::uint32_t base;
  std::vector<std::uint32_t> words;
  std::array<std::uint32_t, 16> regs{};
  // An address below base wraps to a huge index, so at() throws for a fetch on either side of the
  // block instead of returning a made-up word.
  std::uint32_t fetch(std::uint32_t a) const { return words.at((a - base) / 4); }
  std::optional<FaultSite> locate(std::uint32_t faultAddress, std::uint32_t cpsr = 0) const {
    // The block size is passed in bytes, and every instruction is judged with the same regs,
    // wherever it stands in the block.
    return locateFault(
        base, static_cast<std::uint32_t>(words.size() * 4), faultAddress,
        [this](std::uint32_t a) { return fetch(a); }, [this](int n) { return regs[n]; }, cpsr);
  }
};

TEST(FaultLocator, DecodesEachAddressingForm) {
  std::array<std::uint32_t, 16> r{};
  r[1] = 0x1000;
  r[2] = 0x10;
  auto reg = [&](int n) { return r[n]; };
  // `first` is the lowest address touched, whatever the direction of the transfer, and `length`
  // covers all registers: stmdb of three from 0x1000 starts at 0x1000 - 12 = 0xFF4, while ldmda of
  // two ends with the word at 0x1000 and so starts at 0xFFC. Post-indexing uses the base
  // unchanged, and pc reads as the instruction's address plus 8, giving 0x8000 + 8 + 4 = 0x800C.
  struct Case {
    const char* text;
    std::uint32_t insn;
    std::uint32_t first, length;
  } cases[] = {
      {"ldr r0, [r1]", 0xE5910000, 0x1000, 4},
      {"ldr r0, [r1, #8]", 0xE5910008, 0x1008, 4},
      {"ldr r0, [r1, #-8]", 0xE5110008, 0x0FF8, 4},
      {"ldr r0, [r1], #4 (post-index)", 0xE4910004, 0x1000, 4},
      {"strb r0, [r1, r2]", 0xE7C10002, 0x1010, 1},
      {"ldr r0, [r1, r2, lsl #2]", 0xE7910102, 0x1040, 4},
      {"ldrh r0, [r1, #6]", 0xE1D100B6, 0x1006, 2},
      {"ldrsb r0, [r1, -r2]", 0xE11100D2, 0x0FF0, 1},
      {"stmdb r1!, {r0, r2, r3}", 0xE921000D, 0x0FF4, 12},
      {"ldmia r1, {r0, pc}", 0xE8918001, 0x1000, 8},
      {"ldmib r1, {r0}", 0xE9910001, 0x1004, 4},
      {"ldmda r1, {r0, r2}", 0xE8110005, 0x0FFC, 8},
      {"swp r0, r2, [r1]", 0xE1010092, 0x1000, 4},
      {"ldr r0, [pc, #4] at 0x8000", 0xE59F0004, 0x800C, 4},
  };
  for (const auto& c : cases) {
    const auto a = decodeAccess(c.insn, 0x8000, reg, 0);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->first, c.first) << c.text;
    EXPECT_EQ(a->length, c.length) << c.text;
  }
  EXPECT_FALSE(decodeAccess(0xE0800001, 0x8000, reg, 0)) << "add is no access";
  EXPECT_FALSE(decodeAccess(0x05910000, 0x8000, reg, 0)) << "ldreq with Z clear does not run";
  EXPECT_TRUE(decodeAccess(0x05910000, 0x8000, reg, 1u << 30)) << "ldreq with Z set";
}

TEST(FaultLocator, FindsTheFaultingAccessAmongSeveral) {
  Program p{0x100, {0xE3A00001,   // mov r0, #1
                    0xE5943000,   // ldr r3, [r4]        fine
                    0xE5852004,   // str r2, [r5, #4]    faults at r5+4
                    0xE5953000}};  // ldr r3, [r5]
  p.regs[4] = 0x30000000;
  // With r5 here the store covers 0x60000004 and the last load 0x60000000, so each address picks
  // out one instruction.
  p.regs[5] = 0x60000000;
  const auto site = p.locate(0x60000004);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->pc, 0x108u);
  EXPECT_FALSE(site->ambiguous);
  EXPECT_EQ(p.locate(0x60000000)->pc, 0x10Cu);
  EXPECT_FALSE(p.locate(0x70000000)) << "no access of the block reaches that address";
}

TEST(FaultLocator, ReportsAPointerMovedOntoTheFaultAddressAsAmbiguous) {
  Program p{0x100, {0xE5910000,   // ldr r0, [r1]
                    0xE2811004,   // add r1, r1, #4
                    0xE5912000}};  // ldr r2, [r1]
  // Both loads fit this snapshot: the first if it faulted before the add, the second if r1 was
  // 0x5FFFFFFC on entry. The earlier one is reported, flagged as ambiguous.
  p.regs[1] = 0x60000000;
  const auto site = p.locate(0x60000000);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->pc, 0x100u);
  EXPECT_TRUE(site->ambiguous);
}

// A site learnt before is taken again only where locateFault would find it,
// alone; anything that could make another instruction the one is refused
// (the caller then searches the block).
TEST(FaultLocator, ConfirmsALearntSiteOnlyWhereTheSearchWouldFindItAlone) {
  // Only r5 is set, the other registers stay 0. The load through r4 therefore reads address 0, far
  // from the fault, and still rules out the store after it. An access after the store matters only
  // if it reaches the fault address with the snapshot's r5.
  struct Case {
    const char* text;
    std::vector<std::uint32_t> words;
    std::uint32_t r5, faultAddress, pc;
    std::uint32_t cpsr;
    bool confirmed;
  } cases[] = {
      {"the store, a register move after it", {0xE3A00001, 0xE5852004, 0xE2855004, 0xE1A00000}, 0x60000000,
       0x60000004, 0x104, 0, true},
      {"the store, after a move an access to elsewhere", {0xE5852004, 0xE2855010, 0xE5952000}, 0x60000000,
       0x60000004, 0x100, 0, true},
      {"after a move, an access to the same address", {0xE5852004, 0xE2455004, 0xE5952004}, 0x60000000,
       0x60000004, 0x100, 0, false},
      {"a load before it", {0xE5943000, 0xE5852004}, 0x60000000, 0x60000004, 0x104, 0, false},
      {"a literal load before it", {0xE59F3000, 0xE5852004}, 0x60000000, 0x60000004, 0x104, 0, false},
      {"its access elsewhere now", {0xE3A00001, 0xE5852004}, 0x61000000, 0x60000004, 0x104, 0, false},
      {"its condition fails now (streq, Z clear)", {0xE3A00001, 0x05852004}, 0x60000000, 0x60000004, 0x104, 0,
       false},
      {"its condition passes (streq, Z set)", {0xE3A00001, 0x05852004}, 0x60000000, 0x60000004, 0x104, 1u << 30,
       true},
      {"outside the block", {0xE5852004}, 0x60000000, 0x60000004, 0x104, 0, false},
  };
  for (const auto& c : cases) {
    Program p{0x100, c.words};
    p.regs[5] = c.r5;
    const bool confirmed = isFaultSite(
        c.pc, p.base, static_cast<std::uint32_t>(p.words.size() * 4), c.faultAddress,
        [&p](std::uint32_t a) { return p.fetch(a); }, [&p](int n) { return p.regs[n]; }, c.cpsr);
    EXPECT_EQ(confirmed, c.confirmed) << c.text;
    // Only a confirmation is compared with the search; a refusal does not imply that locate finds
    // nothing.
    if (!confirmed) continue;
    const auto site = p.locate(c.faultAddress, c.cpsr);
    ASSERT_TRUE(site) << c.text;
    EXPECT_EQ(site->pc, c.pc) << c.text;
    EXPECT_FALSE(site->ambiguous) << c.text;
  }
}

}  // namespace
}  // namespace s3c2440
