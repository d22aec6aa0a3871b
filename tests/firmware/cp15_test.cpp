// The CPU control primitives on the real image: the CP15 operations, the
// CPSR interrupt-flag helpers and the SDRAM fill.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr std::uint32_t kNoInt = kCpsrI | kCpsrF;
constexpr std::uint32_t kBxLr = 0xE12FFF1E;

// A flat section map (virtual = physical, full access, uncached) in the
// area the firmware reserves for a translation table, with domain 0 set to
// manager: enabling the MMU with it changes no address the run uses.
constexpr std::uint32_t kTranslationTable = 0x33FF8000;

// --- control register ------------------------------------------------------------------

class Cp15Control : public FirmwareTest {
 protected:
  void SetUp() override {
    bootToMain();
    for (std::uint32_t section = 0; section < 4096; ++section)
      write32(kTranslationTable + 4 * section, (section << 20) | (3u << 10) | 0x12);
    cpu().setCp15(2, 0, 0, 0, kTranslationTable);
    cpu().setCp15(3, 0, 0, 0, 0x3);
  }
};

// Each operation changes its own bit(s) of register 1 and writes every other
// bit back as it read it, from whatever state the register is in.
TEST_F(Cp15Control, EachOperationChangesExactlyItsBits) {
  struct Operation {
    const char* name;
    std::uint32_t set, clear;
  };
  const Operation operations[] = {
      {"MMU_EnableICache", 1u << 12, 0},      {"MMU_DisableICache", 0, 1u << 12},
      {"MMU_EnableDCache", 1u << 2, 0},       {"MMU_DisableDCache", 0, 1u << 2},
      {"MMU_EnableAlignFault", 1u << 1, 0},   {"MMU_DisableAlignFault", 0, 1u << 1},
      {"MMU_EnableMMU", 1u << 0, 0},          {"MMU_DisableMMU", 0, 1u << 0},
      {"MMU_SetFastBusMode", 0, 3u << 30},    {"MMU_SetAsyncBusMode", 3u << 30, 0},
  };
  const std::uint32_t starts[] = {
      0x00000070,  // as after reset: fast bus, MMU and caches off
      0xC0000070,  // asynchronous bus, as the start-up code leaves it
      0x40000070,  // synchronous bus (01), which the firmware never sets
      0x80000070,  // the reserved setting 10
      0xC0001077,  // asynchronous, MMU, alignment check and both caches on
      0x00001007,  // fast bus, MMU, alignment check and both caches on
  };
  for (const Operation& op : operations) {
    for (const std::uint32_t start : starts) {
      SCOPED_TRACE(fmt::format("{} from {:#010x}", op.name, start));
      cpu().setCp15(1, 0, 0, 0, start);
      clearLog();
      call(op.name);
      EXPECT_EQ(cpu().control(), (start | op.set) & ~op.clear);
      EXPECT_TRUE(board().accessLog().records().empty()) << "a CP15 operation touched a peripheral";
    }
  }
}

// The bus mode decides the core's clock: FCLK in asynchronous mode, HCLK in
// fast bus mode.
TEST_F(Cp15Control, BusModeSwitchesTheCoreClock) {
  const std::uint64_t fclk = board().clocks().fclk(), hclk = board().clocks().hclk();
  ASSERT_NE(fclk, hclk);
  call("MMU_SetFastBusMode");
  EXPECT_EQ(board().coreClock(), hclk);
  call("MMU_SetAsyncBusMode");
  EXPECT_EQ(board().coreClock(), fclk);
}

// With the flat map loaded, the MMU goes on and off under running code.
TEST_F(Cp15Control, MmuRunsOnALoadedFlatTable) {
  call("MMU_EnableMMU");
  ASSERT_EQ(cpu().control() & 1, 1u);
  call("Uart_Init", {0, 115200});
  call("Uart_Select", {0});
  call("Uart_Printf", {placeString("mmu on\n")});
  call("MMU_DisableMMU");
  EXPECT_EQ(cpu().control() & 1, 0u);
  runFor(5 * kMillisecond);
  EXPECT_EQ(wireText(0), "mmu on\r\n");
}

// --- single-write operations -------------------------------------------------------------

struct CoprocessorTransfer {
  bool read;  // MRC
  int coprocessor, opc1, crn, rd, crm, opc2;
};

CoprocessorTransfer decode(std::uint32_t insn) {
  return {(insn >> 20 & 1) != 0,         static_cast<int>(insn >> 8 & 0xF),  static_cast<int>(insn >> 21 & 7),
          static_cast<int>(insn >> 16 & 0xF), static_cast<int>(insn >> 12 & 0xF), static_cast<int>(insn & 0xF),
          static_cast<int>(insn >> 5 & 7)};
}

class Cp15SingleWrite : public FirmwareTest {
 protected:
  // The coprocessor register transfers of the function at `name`, up to its return.
  std::vector<CoprocessorTransfer> transfersOf(const char* name) {
    std::vector<CoprocessorTransfer> out;
    const std::uint32_t start = symbol(name);
    for (std::uint32_t at = start; at < start + 64; at += 4) {
      const std::uint32_t insn = read32(at);
      if (insn == kBxLr) return out;
      if ((insn & 0x0F000010) == 0x0E000010) out.push_back(decode(insn));
    }
    ADD_FAILURE() << name << " has no return within 16 instructions";
    return out;
  }
};

// Each operation is one write of its tabled CP15 register, with the
// argument where it takes one; it returns on a real core model (an encoding
// the ARM920T lacks would raise the undefined-instruction exception) and
// changes none of the CP15 registers the emulator keeps but its own.
//
// The ram layout runs from 0x30000000, above the 32 MiB window the process
// ID relocates, so loading a process ID does not move the code under the test.
TEST_F(Cp15SingleWrite, EachOperationWritesItsTabledRegister) {
  struct Operation {
    const char* name;
    int crn, crm, opc2;
    bool takesArgument;
    std::uint32_t argument;
  };
  const Operation operations[] = {
      {"MMU_SetTTBase", 2, 0, 0, true, 0x33FF8000},
      {"MMU_SetDomain", 3, 0, 0, true, 0x5555AAAD},
      {"MMU_InvalidateIDCache", 7, 7, 0, false, 0},
      {"MMU_InvalidateICache", 7, 5, 0, false, 0},
      {"MMU_InvalidateICacheMVA", 7, 5, 1, true, 0x30001020},
      {"MMU_PrefetchICacheMVA", 7, 13, 1, true, 0x30001040},
      {"MMU_InvalidateDCache", 7, 6, 0, false, 0},
      {"MMU_InvalidateDCacheMVA", 7, 6, 1, true, 0x30001060},
      {"MMU_CleanDCacheMVA", 7, 10, 1, true, 0x30001080},
      {"MMU_CleanInvalidateDCacheMVA", 7, 14, 1, true, 0x300010A0},
      {"MMU_CleanDCacheIndex", 7, 10, 2, true, 0x40000060},
      {"MMU_CleanInvalidateDCacheIndex", 7, 14, 2, true, 0x80000040},
      {"MMU_InvalidateTLB", 8, 7, 0, false, 0},
      {"MMU_InvalidateITLB", 8, 5, 0, false, 0},
      {"MMU_InvalidateITLBMVA", 8, 5, 1, true, 0x30002000},
      {"MMU_InvalidateDTLB", 8, 6, 0, false, 0},
      {"MMU_InvalidateDTLBMVA", 8, 6, 1, true, 0x30003000},
      {"MMU_SetDCacheLockdownBase", 9, 0, 0, true, 0x0C000000},
      {"MMU_SetICacheLockdownBase", 9, 0, 1, true, 0x14000000},
      {"MMU_SetDTLBLockdown", 10, 0, 0, true, 0x0C000000},
      {"MMU_SetITLBLockdown", 10, 0, 1, true, 0x14000000},
      {"MMU_SetProcessId", 13, 0, 0, true, 0x0A000000},
  };
  // The registers Unicorn keeps and can read back (reading the others aborts it).
  struct Kept {
    int crn, crm, opc2;
  };
  const Kept kept[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {13, 0, 0}};
  auto snapshot = [&] {
    std::vector<std::uint32_t> values;
    for (const Kept& k : kept) values.push_back(cpu().cp15(k.crn, k.crm, 0, k.opc2));
    return values;
  };

  bootToMain(kRamImage);
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    const std::vector<CoprocessorTransfer> transfers = transfersOf(op.name);
    ASSERT_EQ(transfers.size(), 1u) << "one coprocessor access, nothing else";
    const CoprocessorTransfer& t = transfers[0];
    EXPECT_FALSE(t.read);
    EXPECT_EQ(t.coprocessor, 15);
    EXPECT_EQ(t.opc1, 0);
    EXPECT_EQ(t.crn, op.crn);
    EXPECT_EQ(t.crm, op.crm);
    EXPECT_EQ(t.opc2, op.opc2);
    if (op.takesArgument) {
      EXPECT_EQ(t.rd, 0) << "the argument arrives in r0";
    }

    std::vector<std::uint32_t> expected = snapshot();
    clearLog();
    call(op.name, {op.argument});
    EXPECT_TRUE(board().accessLog().records().empty()) << "a CP15 operation touched a peripheral";
    for (std::size_t i = 0; i < std::size(kept); ++i)
      if (kept[i].crn == op.crn && kept[i].crm == op.crm && kept[i].opc2 == op.opc2) expected[i] = op.argument;
    EXPECT_EQ(snapshot(), expected) << "c1, c2, c3, c13 after the call";
  }
}

// The core stops at the wait until an interrupt request reaches it: virtual
// time jumps to the request, and the operation returns right after it (with
// IRQ masked in the CPSR the request is not taken).
TEST_F(Cp15SingleWrite, WaitForInterruptStopsTheCoreUntilARequest) {
  bootToMain();
  cpu().setCpsr(cpu().cpsr() | kNoInt);
  board().intc().write(0x08, 4, ~(1u << kIntEint0));  // INTMSK: only EINT0 open
  const Time requestAt = board().now() + 3 * kMillisecond;
  Event request("test request", [this](Time) { board().intc().request(kIntEint0); });
  board().scheduler().schedule(request, requestAt);

  const std::uint64_t retiredBefore = board().instructionsRetired();
  call("MMU_WaitForInterrupt");
  EXPECT_GE(board().now(), requestAt);
  EXPECT_LT(board().now(), requestAt + 10 * kMicrosecond);
  EXPECT_LT(board().instructionsRetired() - retiredBefore, 20u) << "the core spun instead of stopping";
  EXPECT_EQ(cpu().mode(), Mode::Supervisor);
  EXPECT_EQ(board().intc().srcpnd(), 1u << kIntEint0);
}

// --- CPSR interrupt flags --------------------------------------------------------------------

class CpsrFlags : public FirmwareTest {
 protected:
  void SetUp() override { bootToMain(); }
  std::uint32_t setIf() { return call("SET_IF"); }
  void wrIf(std::uint32_t word) { call("WR_IF", {word}); }
  std::uint32_t masks() { return cpu().cpsr() & kNoInt; }
};

// SET_IF masks IRQ and FIQ and returns the CPSR from before, flags and
// all; WR_IF of that word brings the CPSR back exactly.
TEST_F(CpsrFlags, SetIfMasksBothAndWrIfRestores) {
  const std::uint32_t starts[] = {0x60000013, 0x000000D3, 0x00000053, 0x90000093};
  for (const std::uint32_t start : starts) {
    SCOPED_TRACE(fmt::format("CPSR {:#010x}", start));
    cpu().setCpsr(start);
    EXPECT_EQ(setIf(), start);
    EXPECT_EQ(cpu().cpsr(), start | kNoInt);
    wrIf(start);
    EXPECT_EQ(cpu().cpsr(), start);
  }
}

// Nested brackets: only the outermost WR_IF unmasks again.
TEST_F(CpsrFlags, NestedBracketsUnmaskOnlyAtTheOutermost) {
  ASSERT_EQ(masks(), 0u);
  const std::uint32_t outer = setIf();
  const std::uint32_t inner = setIf();
  EXPECT_EQ(inner & kNoInt, kNoInt);
  wrIf(inner);
  EXPECT_EQ(masks(), kNoInt);
  wrIf(outer);
  EXPECT_EQ(masks(), 0u);
}

// CLR_IF inside a bracket unmasks at once; the closing WR_IF masks again or
// not by what its word saved.
TEST_F(CpsrFlags, ClrIfInsideABracketUnmasksUntilTheClosingWrIf) {
  for (const std::uint32_t before : {0u, kNoInt}) {
    SCOPED_TRACE(fmt::format("I and F {:#x} before the bracket", before));
    cpu().setCpsr((cpu().cpsr() & ~kNoInt) | before);
    const std::uint32_t saved = setIf();
    call("CLR_IF");
    EXPECT_EQ(masks(), 0u);
    wrIf(saved);
    EXPECT_EQ(masks(), before);
  }
}

// A word whose mode or Thumb bit differs from the caller's is written with
// the caller's mode and state kept: flags and masks come from the word,
// the processor stays in Supervisor mode, ARM state, on its own stack.
TEST_F(CpsrFlags, WrIfKeepsTheCurrentModeAndState) {
  const std::uint32_t words[] = {
      0x600000F2,  // IRQ mode, Thumb, masked, Z C
      0x00000010,  // User mode, unmasked
      0x0000003F,  // System mode, Thumb
      0xF00000DB,  // Undefined mode, masked, N Z C V
  };
  for (const std::uint32_t word : words) {
    SCOPED_TRACE(fmt::format("WR_IF({:#010x})", word));
    cpu().setCpsr(0x00000013);
    wrIf(word);
    EXPECT_EQ(cpu().cpsr(), (word & ~0x3Fu) | 0x13);
  }
}

// --- SDRAM fill ------------------------------------------------------------------------------

class SdramFill : public FirmwareTest {};

// Exactly the 1 MiB from 0x31000000 holds the fill word afterwards; every
// other byte of SDRAM is as before.
TEST_F(SdramFill, FillsExactlyOneMebibyte) {
  constexpr std::uint32_t kBase = 0x31000000, kSize = 0x100000;
  bootToMain();
  std::vector<std::uint8_t> before(Board::kSdramSize), after(Board::kSdramSize);
  ASSERT_TRUE(board().readMemory(Board::kSdramBase, before.data(), before.size()));
  call("SDRAMtest", {}, 2'000'000);
  ASSERT_TRUE(board().readMemory(Board::kSdramBase, after.data(), after.size()));

  const std::uint32_t offset = kBase - Board::kSdramBase;
  std::vector<std::uint8_t> expected = before;
  for (std::uint32_t i = 0; i < kSize; i += 4) {
    const std::uint32_t fill = 0xF000000F;
    std::memcpy(expected.data() + offset + i, &fill, 4);
  }
  EXPECT_EQ(read32(kBase - 4), kRamPattern);
  EXPECT_EQ(read32(kBase + kSize), kRamPattern);
  EXPECT_EQ(read32(kBase + kSize - 4), 0xF000000Fu);
  const auto [at, _] = std::mismatch(after.begin(), after.end(), expected.begin());
  EXPECT_TRUE(at == after.end()) << fmt::format("SDRAM at {:#010x} differs from what the fill leaves",
                                                Board::kSdramBase + (at - after.begin()));
}

}  // namespace
}  // namespace s3c2440::testing
