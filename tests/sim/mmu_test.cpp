// The ARM920T's MMU as the guest meets it: the ID registers, and each kind
// of abort taken through the high vectors with the fault status and
// address the core reports, from sections, coarse and fine tables, large,
// small and tiny pages; an abort handler that maps the page and retries.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "guest_program.h"

namespace s3c2440 {
namespace {

using guest::Asm;

constexpr std::uint32_t kTable = 0x30000000;     // first level, 16 KiB
constexpr std::uint32_t kCoarse = 0x30004000;    // VA 0xFFF00000: the vector page
constexpr std::uint32_t kCoarse2 = 0x30004400;   // VA 0x00200000
constexpr std::uint32_t kCoarse5 = 0x30004800;   // VA 0x00500000: a large page
constexpr std::uint32_t kFine = 0x30005000;      // VA 0x00400000, 4 KiB
constexpr std::uint32_t kVectors = 0x30010000;   // behind VA 0xFFFF0000
constexpr std::uint32_t kHandler = 0xFFFF0100;   // records FSR, FAR and IFSR in r8-r10
constexpr std::uint32_t kRetryHandler = 0xFFFF0200;

constexpr std::uint32_t section(std::uint32_t base, unsigned ap, unsigned domain) {
  return base | ap << 10 | domain << 5 | 1u << 4 | 2;
}
constexpr std::uint32_t coarse(std::uint32_t table, unsigned domain) { return table | domain << 5 | 1u << 4 | 1; }
constexpr std::uint32_t fine(std::uint32_t table, unsigned domain) { return table | domain << 5 | 1u << 4 | 3; }
constexpr std::uint32_t smallPage(std::uint32_t base, unsigned ap) { return base | ap * 0x55u << 4 | 2; }

constexpr std::uint32_t mrc(unsigned crn, unsigned opc2, unsigned rd) {
  return 0xEE100F10 | crn << 16 | rd << 12 | opc2 << 5;
}
constexpr std::uint32_t mcr(unsigned crn, unsigned crm, unsigned opc2, unsigned rd) {
  return 0xEE000F10 | crn << 16 | rd << 12 | opc2 << 5 | crm;
}
constexpr std::uint32_t kLoadR0FromR1 = 0xE5910000;   // ldr r0, [r1]
constexpr std::uint32_t kStoreR0ToR1 = 0xE5810000;    // str r0, [r1]
constexpr std::uint32_t kBxR1 = 0xE12FFF11;
constexpr std::uint32_t kToUser = 0xE321F010;         // msr cpsr_c, #0x10
constexpr std::uint32_t kReturnFromData = 0xE25EF008;  // subs pc, lr, #8

class MmuTest : public BoardTest {
 protected:
  MmuTest() {
    board.memctl().prepareAsLoader();
    std::vector<std::uint32_t> l1(4096, 0);
    l1[0x000] = section(0x00000000, 3, 0);  // flash, where the program runs
    l1[0x002] = coarse(kCoarse2, 0);
    l1[0x003] = section(0x30100000, 3, 1);  // domain 1: no access
    l1[0x004] = fine(kFine, 2);
    l1[0x005] = coarse(kCoarse5, 0);
    l1[0x007] = section(0x20000000, 3, 0);  // nothing fitted behind it
    l1[0x300] = section(0x30000000, 1, 0);  // SDRAM, privileged only
    l1[0xFFF] = coarse(kCoarse, 0);
    board.writeMemory(kTable, l1.data(), l1.size() * 4);
    put(kCoarse + 0xF0 * 4, smallPage(kVectors, 3));
    put(kCoarse2, smallPage(0x30020000, 0));     // AP 00 with S and R clear: no access
    put(kFine + 1 * 4, 0x30030000 | 3 << 4 | 3);  // tiny page at VA 0x00400400
    for (int i = 0; i < 16; ++i) put(kCoarse5 + 4 * i, 0x30040000 | 0xF3u << 4 | 1);  // large: its 16 KiB part 1 no access
    put(0x30030000, 0x7117);                      // what the tiny page holds

    Asm vectors(0xFFFF0000);
    for (int i = 0; i < 8; ++i) vectors.b(kHandler);
    writeVirtual(vectors);
    Asm handler(kHandler);
    handler.word(mrc(5, 0, 8)).word(mrc(6, 0, 9)).word(mrc(5, 1, 10)).spin();
    writeVirtual(handler);
  }
  void put(std::uint32_t address, std::uint32_t value) { board.write32(address, value); }
  void l1Map(std::uint32_t index, std::uint32_t descriptor) { put(kTable + 4 * index, descriptor); }
  void writeVirtual(Asm& code) {
    const std::vector<std::uint32_t> words = code.words();
    board.writeMemory(kVectors + (code.base() & 0xFFF), words.data(), words.size() * 4);
  }
  // The MMU on with high vectors, domain 0 client, domain 2 manager.
  Asm mmuOn() {
    Asm a(kProgram);
    a.ldr(0, kTable).word(mcr(2, 0, 0, 0)).ldr(0, 0x31).word(mcr(3, 0, 0, 0)).ldr(0, 0x2079).word(mcr(1, 0, 0, 0));
    return a;
  }
  Stop runTo(std::uint32_t address) { return BoardTest::runTo(address); }
  std::uint32_t r(int n) { return board.cpu().reg(n); }
};

TEST_F(MmuTest, IdAndControlRegistersReadAsTheArm920t) {
  Asm a(kProgram);
  a.word(mrc(0, 0, 0)).word(mrc(0, 1, 1)).word(mrc(0, 2, 2)).word(mrc(1, 0, 3)).spin();
  program(a.words());
  runFor(4);
  EXPECT_EQ(r(0), 0x41129200u);
  EXPECT_EQ(r(1), 0x0D172172u);
  EXPECT_EQ(r(2), 0x41129200u);  // unimplemented ID registers read as the main ID
  EXPECT_EQ(r(3), 0x78u);        // control at reset: W, P, D and L read 1
}

struct AbortCase {
  const char* name;
  std::uint32_t address;
  bool write, user;
  std::uint32_t fsr, far;
};

class MmuAbort : public MmuTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(MmuAbort, DataAbortReportsStatusDomainAndAddress) {
  const AbortCase& c = GetParam();
  Asm a = mmuOn();
  a.ldr(1, c.address).mov(0, 0x55);
  if (c.user) a.word(kToUser);
  const std::uint32_t access = a.here();
  a.word(c.write ? kStoreR0ToR1 : kLoadR0FromR1).spin();
  program(a.words());
  const Stop stop = runTo(kHandler + 12);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(r(8), c.fsr) << std::hex << r(8);
  EXPECT_EQ(r(9), c.far) << std::hex << r(9);
  EXPECT_EQ(board.cpu().mode(), Mode::Abort);
  EXPECT_EQ(board.cpu().lr(), access + 8);
  EXPECT_EQ(board.cpu().spsr() & 0x1F, c.user ? 0x10u : 0x13u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MmuAbort,
    ::testing::Values(AbortCase{"TranslationSection", 0x00100004, false, false, 0x05, 0x00100004},
                      AbortCase{"PermissionSmallPage", 0x00200008, false, false, 0x0F, 0x00200008},
                      AbortCase{"DomainSection", 0x00300000, true, false, 0x19, 0x00300000},
                      AbortCase{"TranslationTinyPage", 0x00400800, false, false, 0x27, 0x00400800},
                      AbortCase{"PermissionLargePagePart", 0x00504000, false, false, 0x0F, 0x00504000},
                      AbortCase{"PermissionSectionFromUser", 0x30000010, false, true, 0x0D, 0x30000010},
                      AbortCase{"ExternalAbortBehindASection", 0x00700020, false, false, 0x08, 0x00700020}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MmuTest, MappedPagesReadThroughEveryKindOfTable) {
  Asm a = mmuOn();
  a.ldr(1, 0x00400400).word(kLoadR0FromR1).ldr(1, 0x00500000).word(0xE5912000).spin();  // ldr r2, [r1]
  put(0x30040000, 0x1a6e);
  program(a.words());
  runFor(12);
  EXPECT_EQ(r(0), 0x7117u);
  EXPECT_EQ(r(2), 0x1a6eu);
}

// A fetch from an unmapped section: the prefetch status, the return link
// past the instruction, and the data FSR and FAR left as they were.
TEST_F(MmuTest, PrefetchAbortAtABlocksStart) {
  Asm a = mmuOn();
  a.ldr(0, 0xAB).word(mcr(5, 0, 0, 0)).word(mcr(6, 0, 0, 0)).ldr(1, 0x00100000).word(kBxR1);
  program(a.words());
  const Stop stop = runTo(kHandler + 12);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(r(10), 0x05u);
  EXPECT_EQ(r(8), 0xABu);
  EXPECT_EQ(r(9), 0xABu);
  EXPECT_EQ(board.cpu().lr(), 0x00100004u);
  EXPECT_EQ(board.cpu().mode(), Mode::Abort);
}

// Code that runs off the end of its page into an unmapped one: the last
// word of the page runs, the fetch of the next takes the prefetch abort
// with the next page's address; a data abort by a page's last word.
TEST_F(MmuTest, AbortsAtAPagesLastWord) {
  constexpr std::uint32_t kCoarse8 = 0x30004C00;
  l1Map(0x008, coarse(kCoarse8, 0));
  put(kCoarse8, smallPage(0x30060000, 3));  // VA 0x00800000; 0x00801000 is not mapped
  put(0x30060FF8, 0xE3A00007);               // mov r0, #7
  put(0x30060FFC, 0xE3A01008);               // mov r1, #8: the page's last word
  Asm a = mmuOn();
  a.ldr(1, 0x00800FF8).word(kBxR1);
  program(a.words());
  Stop stop = runTo(kHandler + 12);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(r(0), 7u);
  EXPECT_EQ(r(1), 8u);
  EXPECT_EQ(r(10), 0x07u);  // translation fault, page, domain 0
  EXPECT_EQ(board.cpu().lr(), 0x00801004u);

  put(0x30060FFC, kLoadR0FromR1);  // ldr r0, [r1] with r1 unmapped, as the page's last word
  Asm b = mmuOn();
  b.ldr(1, 0x00100000);
  b.ldr(2, 0x00800FFC).word(0xE12FFF12);  // bx r2
  program(b.words());
  stop = runTo(kHandler + 12);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(r(8), 0x05u);
  EXPECT_EQ(r(9), 0x00100000u);
  EXPECT_EQ(board.cpu().lr(), 0x00801004u);
}

// A CP15 write the guest copied itself (as a decompressor writes the
// kernel) takes effect: the MMU and high vectors come on from code in SRAM,
// and the SWI after it goes through 0xFFFF0008.
TEST_F(MmuTest, ControlWriteInCodeTheGuestCopiedTakesEffect) {
  l1Map(0x400, section(0x40000000, 3, 0));  // SRAM, where the copy runs
  Asm a(kProgram);
  a.ldr(0, kTable).word(mcr(2, 0, 0, 0)).ldr(0, 0x31).word(mcr(3, 0, 0, 0));
  a.ldr(1, 0x40000000).ldr(2, mcr(1, 0, 0, 0)).str(2, 1).ldr(2, 0xEF000000).str(2, 1, 4);  // mcr c1; swi 0
  a.ldr(0, 0x2079).word(0xE12FFF11);                                                     // bx r1
  program(a.words());
  const Stop stop = runTo(kHandler + 12);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(board.cpu().mode(), Mode::Supervisor);
  EXPECT_EQ(board.cpu().lr(), 0x40000008u);
  EXPECT_EQ(board.cpu().vectorBase(), 0xFFFF0000u);
}

// Demand paging: the handler maps the missing section, invalidates the TLB
// and returns to the load, which then reads the new page.
TEST_F(MmuTest, HandlerMapsThePageAndTheLoadRetries) {
  Asm vectors(0xFFFF0010);
  vectors.b(kRetryHandler);
  writeVirtual(vectors);
  Asm retry(kRetryHandler);
  retry.ldr(11, kTable + 6 * 4).ldr(12, section(0x30100000, 3, 0)).str(12, 11).word(mcr(8, 7, 0, 0))
      .word(kReturnFromData);
  writeVirtual(retry);
  put(0x30100040, 0xC0FFEE);
  Asm a = mmuOn();
  a.ldr(1, 0x00600040).word(kLoadR0FromR1);
  const std::uint32_t done = a.here();
  a.spin();
  program(a.words());
  const Stop stop = runTo(done);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(r(0), 0xC0FFEEu);
  EXPECT_EQ(board.cpu().mode(), Mode::Supervisor);
}

// Peripherals mapped at another virtual address (as Linux maps the
// interrupt controller at 0xF6000000): each register read is made by its
// own instruction, found through the tables, and adjacent registers read
// by adjacent instructions are two reads, not the halves of one unaligned
// load (the kernel's interrupt demultiplexer read SUBSRCPND as its mask).
TEST_F(MmuTest, PeripheralReadsThroughAMappingAreFoundAtTheirInstructions) {
  l1Map(0xF60, section(0x4A000000, 1, 0));
  put(0x30100000, 0xF6000018);
  put(0x30100004, 0xF600001C);
  l1Map(0x301, section(0x30100000, 3, 0));
  Asm a = mmuOn();
  a.ldr(5, 0x30100000);
  const std::uint32_t first = a.here() + 4;
  a.word(0xE5953000).word(0xE593A000).word(0xE5953004).word(0xE5932000).spin();  // r3=[r5]; sl=[r3]; r3=[r5,#4]; r2=[r3]
  program(a.words());
  board.accessLog().setRecording(true);
  runFor(11);
  EXPECT_EQ(r(10), 0u);       // SUBSRCPND
  EXPECT_EQ(r(2), 0x7FFFu);   // INTSUBMSK at reset
  const auto& records = board.accessLog().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].pc, first);
  EXPECT_EQ(records[1].pc, first + 8);
}

// The walker the emulator uses for its own looks agrees with the core.
TEST_F(MmuTest, WalkerTranslatesWhatTheCoreSees) {
  Asm a = mmuOn();
  a.spin();
  program(a.words());
  runFor(7);
  Mmu& mmu = board.mmu();
  EXPECT_EQ(mmu.physical(0xFFFF0104), kVectors + 0x104);
  EXPECT_EQ(mmu.physical(0x00400404), 0x30030004u);
  EXPECT_EQ(mmu.physical(0x00100000), std::nullopt);
  EXPECT_EQ(mmu.translate(0x30000000, AccessKind::Read, false).fsr(), 0x0Du);
}

}  // namespace
}  // namespace s3c2440
