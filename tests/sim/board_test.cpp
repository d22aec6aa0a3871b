// The board's run loop with small hand-assembled programs in flash: when
// interrupts are taken, what a bad access does, how time jumps over a poll
// loop, and that two runs of an image are the same.
#include "board_fixture.h"

#include <gtest/gtest.h>

#include <vector>

#include "registers.h"

namespace s3c2440 {
namespace {

TEST_F(BoardTest, PendingIrqIsTakenRightAfterTheGuestClearsI) {
  writeRegister(board.intc(), "INTMSK", ~(1u << kIntTick));  // only the tick open
  board.intc().request(kIntTick);
  ASSERT_TRUE(board.intc().irqLine());
  program({
      0xE10F0000,  // 0x100 mrs r0, cpsr
      0xE3C00080,  // 0x104 bic r0, r0, #0x80
      0xE121F000,  // 0x108 msr cpsr_c, r0
      0xE3A01001,  // 0x10C mov r1, #1
      kBranchToSelf,  // 0x110 b .
  });
  ASSERT_EQ(runTo(0x18).reason, StopReason::Breakpoint);
  Cpu& cpu = board.cpu();
  EXPECT_EQ(cpu.mode(), Mode::Irq);
  // A write to the CPSR's control field ends its block, so the request is
  // taken before the next instruction.
  EXPECT_EQ(cpu.reg(1), 0u);
  EXPECT_EQ(cpu.lr(), 0x10Cu + 4) << "LR is the next instruction to run + 4";
  EXPECT_EQ(cpu.spsr() & 0xFF, 0x53u);
  EXPECT_EQ(cpu.cpsr() & 0xFF, 0xD2u) << "IRQ mode, I set, F as before";
}

TEST_F(BoardTest, SdramBeforeItsSetUpIsADataAbortWithTheExactLink) {
  program({
      0xE3A01203,  // 0x100 mov r1, #0x30000000
      0xE3A02005,  // 0x104 mov r2, #5
      0xE5910000,  // 0x108 ldr r0, [r1]     faults: the memory controller is not set up
      0xE3A03007,  // 0x10C mov r3, #7
      kBranchToSelf,
  });
  ASSERT_EQ(runTo(0x10).reason, StopReason::Breakpoint);
  Cpu& cpu = board.cpu();
  EXPECT_EQ(cpu.mode(), Mode::Abort);
  EXPECT_EQ(cpu.lr(), 0x108u + 8);
  EXPECT_EQ(cpu.reg(2), 5u) << "instructions before the fault ran";
  EXPECT_NE(cpu.reg(3), 7u) << "instructions after it did not";
  EXPECT_TRUE(board.diagnostics().contains("SDRAM is not set up yet"));
}

TEST_F(BoardTest, AFetchWhereNothingIsFittedIsAPrefetchAbort) {
  program({
      0xE3A0F206,  // 0x100 mov pc, #0x60000000
  });
  ASSERT_EQ(runTo(0x0C).reason, StopReason::Breakpoint);
  EXPECT_EQ(board.cpu().mode(), Mode::Abort);
  EXPECT_EQ(board.cpu().lr(), 0x60000004u);
  EXPECT_TRUE(board.diagnostics().contains("prefetch abort"));
}

TEST_F(BoardTest, AWriteToFlashStopsTheRunNamingAddressAndInstruction) {
  program({
      0xE3A01C02,  // 0x100 mov r1, #0x200
      0xE5810000,  // 0x104 str r0, [r1]
      kBranchToSelf,
  });
  const Stop r = runTo(0x108);
  EXPECT_EQ(r.reason, StopReason::Fault);
  EXPECT_NE(r.message.find("write to NOR flash"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("0x00000200"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("0x00000104"), std::string::npos) << r.message;
  EXPECT_EQ(board.cpu().pc(), 0x104u);
}

// Sends one byte on UART0 and polls UTRSTAT until the transmitter is empty.
const std::vector<std::uint32_t> kSendAndWait = {
    0xE3A04205,  // 0x100 mov  r4, #0x50000000
    0xE3A00041,  // 0x104 mov  r0, #'A'
    0xE5C40020,  // 0x108 strb r0, [r4, #0x20]   UTXH0
    0xE5941010,  // 0x10C ldr  r1, [r4, #0x10]   UTRSTAT0
    0xE3110004,  // 0x110 tst  r1, #4
    0x0AFFFFFC,  // 0x114 beq  0x10C
    kBranchToSelf,  // 0x118
};

struct PollOutcome {
  Time done, frameEnd;
  std::uint64_t instructions;
};

PollOutcome sendAndWait(bool skipPolls) {
  Board b(BoardOptions{ClockPower::kDefaultFinHz, skipPolls});
  b.diagnostics().setEcho(false);
  Uart& uart = b.uart(0);
  WireRecorder wire{uart};
  writeRegister(uart, "ULCON", 3);  // 8N1
  writeRegister(uart, "UCON", 0x245);  // polling
  writeRegister(uart, "UBRDIV", 52);
  b.writeMemory(kProgram, kSendAndWait.data(), kSendAndWait.size() * 4);
  b.cpu().setPc(kProgram);
  RunLimits limits;
  limits.breakpoint = 0x118;
  limits.until = kSecond;
  EXPECT_EQ(b.run(limits).reason, StopReason::Breakpoint);
  return {b.now(), wire.at(0).end, b.instructionsRetired()};
}

TEST(BoardPolling, TimeJumpsOverAPollLoopToTheEventThatEndsIt) {
  const PollOutcome skipped = sendAndWait(true), stepped = sendAndWait(false);
  EXPECT_EQ(skipped.frameEnd, stepped.frameEnd);
  EXPECT_GE(skipped.done, skipped.frameEnd);
  EXPECT_GE(stepped.done, stepped.frameEnd);
  // The core runs at 12 MHz from reset: a pass of the loop is 250 ns.
  EXPECT_LT(skipped.done - skipped.frameEnd, 500 * kNanosecond);
  EXPECT_LT(stepped.done - stepped.frameEnd, 500 * kNanosecond);
  EXPECT_LT(skipped.instructions, 100u);
  EXPECT_GT(stepped.instructions, 1000u) << "a frame lasts thousands of core cycles";
}

// Stopping at a breakpoint again and again walks a loop one pass at a time:
// each run leaves the breakpoint it starts on and resumes exactly there.
TEST_F(BoardTest, RunsFromBreakpointToBreakpointStepThroughALoop) {
  program({
      0xE3A02005,  // 0x100 mov  r2, #5
      0xE2800001,  // 0x104 add  r0, r0, #1   (outer)
      0xEAFFFFFF,  // 0x108 b    0x10C
      0xE2522001,  // 0x10C subs r2, r2, #1   (inner)
      0x1AFFFFFB,  // 0x110 bne  0x104
      kBranchToSelf,  // 0x114
  });
  board.cpu().setReg(0, 0);
  for (std::uint32_t pass = 1; pass <= 5; ++pass) {
    ASSERT_EQ(runTo(0x10C).reason, StopReason::Breakpoint);
    EXPECT_EQ(board.cpu().pc(), 0x10Cu) << "pass " << pass;
    EXPECT_EQ(board.cpu().reg(0), pass) << "pass " << pass;
  }
  ASSERT_EQ(runTo(0x114).reason, StopReason::Breakpoint);
  EXPECT_EQ(board.cpu().reg(0), 5u);
}

// Flash reads as erased NOR flash on a new board, and every image loaded
// finds it erased again: nothing of an earlier image or of a host write
// stays behind.
TEST(BoardFlash, EveryImageFindsTheFlashErased) {
  Board b;
  b.diagnostics().setEcho(false);
  constexpr std::uint32_t kInRomCode = 0x4000, kLast = Memory::kFlashBase + Memory::kFlashSize - 4;
  EXPECT_EQ(b.read32(kInRomCode), 0xFFFFFFFFu);
  EXPECT_EQ(b.read32(kLast), 0xFFFFFFFFu);
  b.load(ElfImage::load(std::string(FIRMWARE_DIR) + "/rtc_alarm.elf"));  // code and data in flash
  ASSERT_NE(b.read32(kInRomCode), 0xFFFFFFFFu);
  b.write32(kLast, 0x12345678);
  ASSERT_EQ(b.read32(kLast), 0x12345678u);
  b.load(ElfImage::load(std::string(FIRMWARE_DIR) + "/rtc_alarm_ram.elf"));  // in SDRAM: flash holds only vectors
  EXPECT_EQ(b.read32(kInRomCode), 0xFFFFFFFFu);
  EXPECT_EQ(b.read32(kLast), 0xFFFFFFFFu);
}

TEST(BoardDeterminism, TwoRunsOfTheDemonstrationAreTheSame) {
  auto run = [] {
    Board b;
    b.diagnostics().setEcho(false);
    WireRecorder console{b.uart(0)};
    PinRecorder pins{b.gpio()};
    b.load(ElfImage::load(std::string(FIRMWARE_DIR) + "/rtc_alarm.elf"));
    RunLimits limits;
    limits.until = 12 * kSecond;
    b.run(limits);
    std::vector<std::pair<std::uint8_t, Time>> wire;
    for (const auto& w : console) wire.emplace_back(w.value, w.end);
    return std::make_tuple(wire, pins.total(), b.instructionsRetired());
  };
  const auto first = run(), second = run();
  EXPECT_FALSE(std::get<0>(first).empty());
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace s3c2440
