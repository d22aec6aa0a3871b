// Unaligned loads and stores to peripheral registers as the ARM920T makes
// them: one access to the aligned unit, a word load rotated, stores
// unrotated; never an access to the next register.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "guest_program.h"

namespace s3c2440 {
namespace {

constexpr std::uint32_t kGstatus3 = 0x560000B8, kGstatus4 = 0x560000BC;  // plain 32-bit read-write registers
constexpr std::uint32_t kUart0 = 0x50000000;

class UnalignedAccess : public BoardTest {
 protected:
  // GSTATUS3 holds bytes 11 22 33 44, GSTATUS4 55 66 77 88; then `access`
  // runs with r1 = `address` and r0 = 0xAABBCCDD.
  void runAccess(std::uint32_t insn, std::uint32_t address) {
    guest::Asm a(kProgram);
    a.poke(kGstatus3, 0x44332211).poke(kGstatus4, 0x88776655);
    a.ldr(1, address).ldr(0, 0xAABBCCDD);
    const std::uint32_t at = a.here();
    a.word(insn).spin();
    program(a.words());
    ASSERT_EQ(runTo(at).reason, StopReason::Breakpoint);
    board.accessLog().setRecording(true);
    ASSERT_EQ(runFor(1).reason, StopReason::InstructionLimit);
  }
  // The peripheral accesses of the instruction, as "R4 560000b8" lines.
  std::vector<std::string> accesses() {
    std::vector<std::string> out;
    for (const auto& r : board.accessLog().records())
      out.push_back(fmt::format("{}{} {:08x}", r.write ? 'W' : 'R', r.width, r.address));
    return out;
  }
};

struct Load {
  const char* name;
  std::uint32_t insn, address, value;
  std::vector<std::string> bus;
};

void PrintTo(const Load& l, std::ostream* os) { *os << l.name; }

class UnalignedLoad : public UnalignedAccess, public ::testing::WithParamInterface<Load> {};

TEST_P(UnalignedLoad, ReadsTheAlignedUnitOnce) {
  runAccess(GetParam().insn, GetParam().address);
  EXPECT_EQ(board.cpu().reg(2), GetParam().value) << std::hex << board.cpu().reg(2);
  EXPECT_EQ(accesses(), GetParam().bus);
}

constexpr std::uint32_t kLdr = 0xE5912000;    // ldr   r2, [r1]
constexpr std::uint32_t kLdrh = 0xE1D120B0;   // ldrh  r2, [r1]
constexpr std::uint32_t kLdrsh = 0xE1D120F0;  // ldrsh r2, [r1]

INSTANTIATE_TEST_SUITE_P(
    Registers, UnalignedLoad,
    ::testing::Values(Load{"WordAligned", kLdr, kGstatus3, 0x44332211, {"R4 560000b8"}},
                      Load{"WordPlusOne", kLdr, kGstatus3 + 1, 0x11443322, {"R4 560000b8"}},
                      Load{"WordPlusTwo", kLdr, kGstatus3 + 2, 0x22114433, {"R4 560000b8"}},
                      Load{"WordPlusThree", kLdr, kGstatus3 + 3, 0x33221144, {"R4 560000b8"}},
                      Load{"HalfwordOdd", kLdrh, kGstatus3 + 1, 0x2211, {"R2 560000b8"}},
                      Load{"HalfwordOddHigh", kLdrh, kGstatus3 + 3, 0x4433, {"R2 560000ba"}},
                      Load{"SignedHalfwordOdd", kLdrsh, kGstatus4 + 3, 0xFFFF8877, {"R2 560000be"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnalignedAccess, WordStoreWritesTheAlignedWordUnrotated) {
  runAccess(0xE5810000, kGstatus3 + 1);  // str r0, [r1]
  EXPECT_EQ(accesses(), std::vector<std::string>{"W4 560000b8"});
  std::uint32_t v[2];
  ASSERT_TRUE(board.debugRead(kGstatus3, v, 8));
  EXPECT_EQ(v[0], 0xAABBCCDDu);
  EXPECT_EQ(v[1], 0x88776655u) << "the next register is untouched";
}

TEST_F(UnalignedAccess, HalfwordStoreWritesTheAlignedHalfword) {
  runAccess(0xE1C100B0, kGstatus3 + 3);  // strh r0, [r1]
  EXPECT_EQ(accesses(), std::vector<std::string>{"W2 560000ba"});
  ASSERT_EQ(board.accessLog().records().size(), 1u);
  EXPECT_EQ(board.accessLog().records()[0].value, 0xCCDDu);
}

// URXH0 follows UTXH0: an unaligned load around UTXH0 must not pop the byte waiting in URXH0.
TEST_F(UnalignedAccess, LoadBeforeTheReceiveBufferLeavesItsByte) {
  guest::Asm a(kProgram);
  a.poke(kUart0 + 0x04, 5);  // UCON0: receive and transmit by polling
  a.ldr(1, kUart0 + 0x21);
  const std::uint32_t at = a.here();
  a.word(kLdr).spin();
  program(a.words());
  ASSERT_EQ(runTo(at).reason, StopReason::Breakpoint);
  board.uart(0).receive('x');
  board.accessLog().setRecording(true);
  ASSERT_EQ(runFor(1).reason, StopReason::InstructionLimit);
  EXPECT_EQ(accesses(), std::vector<std::string>{"R4 50000020"});
  std::uint32_t utrstat = 0;
  ASSERT_TRUE(board.debugRead(kUart0 + 0x10, &utrstat, 4));
  EXPECT_EQ(utrstat & 1, 1u) << "the received byte is still there";
}

// The check cannot be made on memory accesses: setting it is reported.
TEST_F(UnalignedAccess, AlignmentCheckIsReportedAsNotModelled) {
  guest::Asm a(kProgram);
  a.word(0xEE110F10).word(0xE3800002).word(0xEE010F10);  // mrc p15 c1; orr r0, r0, #2; mcr p15 c1
  const std::uint32_t end = a.here();
  a.spin();
  program(a.words());
  ASSERT_EQ(runTo(end).reason, StopReason::Breakpoint);
  EXPECT_TRUE(board.diagnostics().contains("alignment checking (CP15 c1 bit 1)"));
}

}  // namespace
}  // namespace s3c2440
