// Exception and interrupt vectoring on the real image: an interrupt reaches
// the handler in its IsrTable slot with every register as the processor left
// it, ClearPending acknowledges only its own source, and every processor
// fault ends in its halt handler with its line on the console, in the
// exception's mode on that mode's stack.
#include <fmt/format.h>

#include <array>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr std::uint32_t kIsrTable = 0x33FFFF00;
constexpr std::uint32_t kIrqStack = 0x33FF7000, kUndefStack = 0x33FF5C00, kAbortStack = 0x33FF6000;
constexpr std::uint32_t kSvcStack = 0x33FF5800, kSvcStackLimit = 0x33FF4800;
constexpr std::uint32_t kIntcBase = 0x4A000000;
constexpr std::uint32_t kSrcpnd = 0x4A000000, kIntmsk = 0x08, kIntpnd = 0x4A000010, kIntoffset = 0x4A000014;
constexpr std::uint32_t kUnmapped = 0x20000000;  // bank 4: nothing fitted

std::uint32_t interruptSlot(int source) { return kIsrTable + 0x20 + 4 * static_cast<std::uint32_t>(source); }

// Code the tests place in the internal SRAM, away from the harness's sentinel.
constexpr std::uint32_t kCode = Board::kSramBase + 0x400;     // the interrupted or faulting code
constexpr std::uint32_t kHandler = Board::kSramBase + 0x200;  // a handler that only stops: b .
constexpr std::uint32_t kWrongSlot = Board::kSramBase + 0x280;
constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;

class Vectoring : public FirmwareTest {
 protected:
  void place(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) write32(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
  // xmain's first steps that the fault lines need: halts installed, console on UART0.
  void bootWithHalts(const char* image = kRomImage) {
    bootToMain(image);
    call("Isr_Init");
    openConsole();
  }
  // The main flow's registers at the moment of an exception: r0-r12 distinct.
  static std::uint32_t mainValue(int n) { return 0xA0000000u + 0x01010101u * static_cast<std::uint32_t>(n); }
  void setMainRegisters() {
    for (int n = 0; n <= 12; ++n) cpu().setReg(n, mainValue(n));
  }
  void expectMainRegisters() {
    for (int n = 0; n <= 12; ++n) EXPECT_EQ(cpu().reg(n), mainValue(n)) << "r" << n;
  }
  void unmask(std::uint32_t bits) {
    board().intc().write(kIntmsk, 4, board().intc().intmsk() & ~bits);
  }
  // Runs until a block starts at `address`; a core that halts for good first fails the test.
  void runToAddress(std::uint32_t address) {
    RunLimits limits;
    limits.breakpoint = address;
    limits.instructions = 20'000'000;
    limits.until = board().now() + 10 * kSecond;
    limits.exitOnHalt = true;
    const Stop r = board().run(limits);
    ASSERT_EQ(r.reason, StopReason::Breakpoint)
        << "stopped (" << stopReasonName(r.reason) << ") at " << board().describe(cpu().pc()) << " before "
        << board().describe(address) << ": " << r.message;
  }
  std::vector<std::string> intcAccesses() {
    std::vector<std::string> out;
    for (const auto& r : board().accessLog().records())
      if (r.address >= kIntcBase && r.address < kIntcBase + 0x20)
        out.push_back(fmt::format("{} {} {:#x}", r.write ? "W" : "R", r.name ? r.name : "?", r.value));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Interrupt entry

struct IrqCase {
  const char* name;
  int source;
  std::uint32_t cpsr;  // the interrupted code's
};

void PrintTo(const IrqCase& c, std::ostream* os) { *os << c.name; }

// Both layouts: the rom image's own vectors, and the loader's forwarding page in front of the ram image's.
class InterruptEntry : public Vectoring, public ::testing::WithParamInterface<std::tuple<IrqCase, const char*>> {};

TEST_P(InterruptEntry, ReachesTheHandlerInItsSlotWithEveryRegisterAsAtTheException) {
  const auto& [c, imageName] = GetParam();
  bootToMain(imageName);
  place(kHandler, {kBranchToSelf});
  place(kWrongSlot, {kBranchToSelf});
  for (int n = 0; n < 32; ++n) write32(interruptSlot(n), n == c.source ? kHandler : kWrongSlot);
  place(kCode, {kBranchToSelf});  // the interrupted code

  cpu().setPc(kCode);
  cpu().setCpsr(c.cpsr);
  setMainRegisters();
  board().intc().request(c.source);
  unmask(1u << c.source);
  runToAddress(kHandler);

  EXPECT_EQ(cpu().mode(), Mode::Irq);
  EXPECT_EQ(cpu().cpsr(), (c.cpsr & ~(kCpsrModeMask | kCpsrThumb)) | kCpsrI | 0x12)
      << "IRQ mode with IRQ disabled, FIQ bit and flags as they were";
  expectMainRegisters();
  EXPECT_EQ(cpu().sp(), kIrqStack);
  EXPECT_EQ(cpu().lr(), kCode + 4) << "the interrupted instruction + 4";
  EXPECT_EQ(cpu().spsr(), c.cpsr);
  EXPECT_NE(board().intc().srcpnd() & (1u << c.source), 0u) << "not yet acknowledged";
  EXPECT_EQ(board().intc().intpnd(), 1u << c.source);
  EXPECT_EQ(board().intc().intoffset(), static_cast<std::uint32_t>(c.source));
}

std::string layoutName(const char* image) { return image == std::string(kRomImage) ? "Rom" : "Ram"; }

INSTANTIATE_TEST_SUITE_P(
    Sources, InterruptEntry,
    ::testing::Combine(::testing::Values(IrqCase{"Eint0", 0, 0x60000013}, IrqCase{"Tick", 8, 0x80000013},
                                         IrqCase{"RtcAlarmWithFiqDisabled", 30, 0x20000053},
                                         IrqCase{"Adc", 31, 0xF0000013}),
                       ::testing::Values(kRomImage, kRamImage)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + layoutName(std::get<1>(info.param));
    });

// Two sources pending at once: the tick handler acknowledges only its own
// source, and the alarm is dispatched as soon as the tick handler returns,
// again with every register of the interrupted code intact.
TEST_F(Vectoring, ClearPendingAcknowledgesOnlyItsSourceAndTheOtherIsDispatchedNext) {
  bootWithHalts();
  write32(interruptSlot(8), symbol("TickIsr"));
  write32(interruptSlot(30), symbol("AlarmIsr"));
  place(kCode, {kBranchToSelf});
  cpu().setPc(kCode);
  cpu().setCpsr(0x40000013);
  setMainRegisters();
  board().intc().request(30);
  board().intc().request(8);
  unmask((1u << 8) | (1u << 30));
  clearLog();

  runToAddress(symbol("TickIsr"));
  EXPECT_EQ(board().intc().srcpnd(), (1u << 8) | (1u << 30));
  EXPECT_EQ(board().intc().intpnd(), 1u << 8) << "the tick wins the arbitration";

  runToAddress(symbol("AlarmIsr"));
  const std::vector<std::string> expected = {
      "R INTOFFSET 0x8",          // IsrIRQ for the tick
      "W SRCPND 0x100",           // ClearPending(BIT_TICK): SRCPND first,
      "W INTPND 0x100",           // then INTPND, and nothing read
      "R INTOFFSET 0x1e",         // IsrIRQ again, for the alarm
  };
  EXPECT_EQ(intcAccesses(), expected);
  EXPECT_EQ(board().intc().srcpnd(), 1u << 30) << "the alarm is still pending";
  EXPECT_EQ(board().intc().intpnd(), 1u << 30);
  EXPECT_EQ(cpu().mode(), Mode::Irq);
  expectMainRegisters();
  EXPECT_EQ(cpu().sp(), kIrqStack);
  EXPECT_EQ(cpu().lr(), kCode + 4);
  EXPECT_EQ(cpu().spsr(), 0x40000013u);

  // Back in the interrupted code once the alarm handler returns.
  runToAddress(kCode);
  EXPECT_EQ(cpu().cpsr(), 0x40000013u);
  expectMainRegisters();
  EXPECT_EQ(cpu().sp(), kSvcStack);
  EXPECT_EQ(board().intc().srcpnd() & ((1u << 8) | (1u << 30)), 0u) << "both acknowledged";
  EXPECT_EQ(board().intc().intpnd(), 0u);
  runFor(50 * kMillisecond);
  EXPECT_EQ(wireText(0).substr(0, 11), "RTC TIME : ");
  EXPECT_NE(wireText(0).find("\r\nRun alarm\r\n"), std::string::npos) << wireText(0);
}

// ---------------------------------------------------------------------------
// Fault halts

struct FaultCase {
  const char* name;
  std::vector<std::uint32_t> code;  // placed at kCode and run in Supervisor mode
  const char* handler;
  const char* line;
  Mode mode;
  std::uint32_t stackTop;    // 0: the main flow's own stack
  std::uint32_t returnLink;  // the banked LR the exception leaves, relative to kCode unless absolute
  std::uint16_t written;     // registers the placed code writes before the fault (bit n: rn)
  bool absoluteLink = false;
  bool thumb = false;        // the faulting instruction runs in Thumb state
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint16_t r(int n) { return static_cast<std::uint16_t>(1u << n); }

constexpr std::uint32_t kMovR1Unmapped = 0xE3A01202;  // mov r1, #0x20000000
constexpr std::uint32_t kMovR4One = 0xE3A04001;       // mov r4, #1 (must not run)

const FaultCase kFaults[] = {
    {"Undefined", {0xE7F000F0}, "HaltUndef", "Undefined instruction exception.\r\n", Mode::Undefined, kUndefStack,
     4, 0},
    {"UndefinedArmv5Clz", {0xE16F0F11}, "HaltUndef", "Undefined instruction exception.\r\n", Mode::Undefined,
     kUndefStack, 4, 0},
    {"UndefinedMidBlock", {0xE3A02001, 0xE0823002, 0xE7F000F0, kMovR4One}, "HaltUndef",
     "Undefined instruction exception.\r\n", Mode::Undefined, kUndefStack, 12, r(2) | r(3)},
    {"Swi0", {0xEF000000}, "HaltSwi", "SWI exception!!!\r\n", Mode::Supervisor, 0, 4, 0},
    {"Swi123456Semihosting", {0xE3A00004, 0xEF123456, kMovR4One}, "HaltSwi", "SWI exception!!!\r\n",
     Mode::Supervisor, 0, 8, r(0)},
    // add r1, pc, #1; bx r1; then Thumb: swi 0xAB (semihosting); mov r8, r8.
    {"ThumbSwiABSemihosting", {0xE28F1001, 0xE12FFF11, 0x46C0DFAB}, "HaltSwi", "SWI exception!!!\r\n",
     Mode::Supervisor, 0, 10, r(1), false, true},
    {"PrefetchAbort", {kMovR1Unmapped, 0xE1A0F001}, "HaltPabort", "Pabort exception.\r\n", Mode::Abort,
     kAbortStack, kUnmapped + 4, r(1), true},
    {"DataAbortFirstInBlock", {0xE5910000}, "HaltDabort", "Dabort exception.\r\n", Mode::Abort, kAbortStack, 8, 0},
    // mov r1, #unmapped; ldr r2, [sp]; add r3, r2, #1; ldr r0, [r1, #4]; mov r4, #1
    {"DataAbortLoadMidBlock", {kMovR1Unmapped, 0xE59D2000, 0xE2823001, 0xE5910004, kMovR4One}, "HaltDabort",
     "Dabort exception.\r\n", Mode::Abort, kAbortStack, 12 + 8, r(1) | r(2) | r(3)},
    // mov r1, #unmapped; str r2, [sp, #-4]; add r3, r3, #1; str r3, [r1]; mov r4, #1
    {"DataAbortStoreMidBlock", {kMovR1Unmapped, 0xE50D2004, 0xE2833001, 0xE5813000, kMovR4One}, "HaltDabort",
     "Dabort exception.\r\n", Mode::Abort, kAbortStack, 12 + 8, r(1) | r(3)},
    // mov r1, #unmapped; ldr r2, [sp]; ldmia r1, {r2, r3}; mov r4, #1
    {"DataAbortLoadMultipleMidBlock", {kMovR1Unmapped, 0xE59D2000, 0xE891000C, kMovR4One}, "HaltDabort",
     "Dabort exception.\r\n", Mode::Abort, kAbortStack, 8 + 8, r(1) | r(2) | r(3)},
};

class FaultHalt : public Vectoring, public ::testing::WithParamInterface<std::tuple<FaultCase, const char*>> {};

TEST_P(FaultHalt, PrintsItsLineAndHaltsInTheExceptionsModeOnItsStack) {
  const auto& [c, imageName] = GetParam();
  bootWithHalts(imageName);
  std::vector<std::uint32_t> code = c.code;
  code.push_back(kBranchToSelf);
  place(kCode, code);
  const std::uint32_t mainSp = cpu().sp();
  const std::uint32_t mainCpsr = cpu().cpsr();
  ASSERT_EQ(mainCpsr & 0xFF, 0x13u);
  setMainRegisters();
  cpu().setReg(1, kUnmapped);
  cpu().setReg(4, 0);
  cpu().setPc(kCode);

  const std::uint32_t handler = symbol(c.handler);
  runToAddress(handler);
  const std::uint32_t stackTop = c.stackTop ? c.stackTop : mainSp;
  EXPECT_EQ(cpu().mode(), c.mode);
  EXPECT_EQ(cpu().cpsr() & (kCpsrI | kCpsrThumb), kCpsrI) << "IRQ disabled, ARM state";
  EXPECT_EQ(cpu().sp(), stackTop) << "the handler starts with the stack at its entry height";
  EXPECT_EQ(cpu().lr(), c.absoluteLink ? c.returnLink : kCode + c.returnLink) << "banked link register";
  EXPECT_EQ(cpu().spsr(), mainCpsr | (c.thumb ? kCpsrThumb : 0)) << "the faulting code's CPSR";
  EXPECT_EQ(cpu().reg(4), 0u) << "nothing after the faulting instruction ran";
  for (int n = 0; n <= 12; ++n) {
    if (n == 4 || (c.written & r(n))) continue;
    EXPECT_EQ(cpu().reg(n), n == 1 ? kUnmapped : mainValue(n)) << "r" << n << " as at the exception";
  }

  runFor(50 * kMillisecond);
  EXPECT_EQ(wireText(0), c.line);
  EXPECT_EQ(cpu().mode(), c.mode) << "halted at " << board().describe(cpu().pc());
  const std::uint32_t pc = cpu().pc();
  EXPECT_EQ(read32(pc), kBranchToSelf) << "spinning at " << board().describe(pc);
  EXPECT_GE(pc, handler);
  EXPECT_LT(pc, handler + 0x14) << "inside " << c.handler << ", at " << board().describe(pc);
  EXPECT_LT(cpu().sp(), stackTop);
  EXPECT_GT(cpu().sp(), c.stackTop ? stackTop - 0x400 : kSvcStackLimit) << "on the exception mode's stack";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultHalt, ::testing::Combine(::testing::ValuesIn(kFaults),
                                                                ::testing::Values(kRomImage, kRamImage)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + layoutName(std::get<1>(info.param));
                         });

// A halt is final: with exit-on-halt the run ends there; without it the
// board keeps running around the spinning core, and its events still fire.
TEST_F(Vectoring, AHaltStopsARunOnlyWhenAskedAndOtherwiseKeepsSpinning) {
  bootWithHalts();
  call("OpenRTC");  // a tick every second, unmasked, that the halt never takes
  place(kCode, {0xE7F000F0});
  cpu().setPc(kCode);
  runToAddress(symbol("HaltUndef"));

  const Time before = board().now();
  const auto secondBefore = board().rtc().calendar().sec;
  const Stop spinning = runFor(3 * kSecond);
  EXPECT_EQ(spinning.reason, StopReason::TimeLimit) << spinning.message;
  EXPECT_GE(board().now(), before + 3 * kSecond);
  EXPECT_NE(board().rtc().calendar().sec, secondBefore) << "the calendar counts on";
  EXPECT_NE(board().intc().srcpnd() & (1u << 8), 0u) << "the tick requested, and stays pending";
  EXPECT_EQ(cpu().mode(), Mode::Undefined);
  EXPECT_EQ(wireText(0), "Undefined instruction exception.\r\n");

  RunLimits limits;
  limits.exitOnHalt = true;
  limits.until = board().now() + 10 * kSecond;
  const Stop halted = board().run(limits);
  EXPECT_EQ(halted.reason, StopReason::Halted);
  EXPECT_NE(halted.message.find("HaltUndef"), std::string::npos) << halted.message;
  EXPECT_LT(board().now(), limits.until);
}

TEST_F(Vectoring, TheReservedVectorBranchesToItself) {
  bootWithHalts();
  const std::uint32_t reserved = symbol("__ENTRY") + 0x14;
  EXPECT_EQ(read32(reserved), kBranchToSelf);
  cpu().setCpsr(0xD3);  // as an exception leaves the core: IRQ disabled
  cpu().setPc(reserved);
  const Stop r = runFor(1 * kSecond);
  EXPECT_EQ(r.reason, StopReason::TimeLimit);
  EXPECT_EQ(cpu().pc(), reserved);
  EXPECT_EQ(wireText(0), "");
}

}  // namespace
}  // namespace s3c2440::testing
