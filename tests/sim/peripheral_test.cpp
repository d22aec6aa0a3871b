// The base every model stands on: access modes, read-only and unused bits,
// the guest errors with the register's name, peek, and reset by cause.
#include "peripherals/peripheral.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "peripherals/gpio.h"
#include "peripherals/memory_controller.h"
#include "peripherals/rtc.h"
#include "peripherals/uart.h"
#include "peripherals/watchdog.h"
#include "registers.h"

namespace s3c2440 {
namespace {

// A block with one register of each kind and a record of the hooks' calls.
class Sample final : public Peripheral {
 public:
  static constexpr RegisterSpec kRegisters[] = {
      {.name = "CTRL", .offset = 0x00, .width = 4, .resetValue = 0x12, .readOnlyBits = 0xFF000000},
      {.name = "STATUS", .offset = 0x04, .width = 4, .resetValue = 0x5, .access = Access::ReadOnly},
      {.name = "DATA", .offset = 0x08, .width = 1, .access = Access::WriteOnly},
      {.name = "PEND", .offset = 0x0C, .width = 4, .resetValue = 0xF0F, .access = Access::WriteOneToClear},
      {.name = "MASK", .offset = 0x10, .width = 4, .resetValue = 0xFF, .unusedBits = 0xFFFFFF00},
  };
  explicit Sample(Diagnostics& diagnostics) : Peripheral("SAMPLE", 0x4F000000, 0x100, diagnostics) {
    defineRegisters(kRegisters);
  }
  std::vector<std::string> hooks;

 protected:
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override {
    hooks.push_back(fmt::format("{} {:#x} after {:#x}", r.name, written, previous));
  }
};

class PeripheralTest : public ::testing::Test {
 protected:
  PeripheralTest() { diagnostics.setEcho(false); }
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  Sample block{diagnostics};
};

// One write per row: what the register then reads, and the guest error it
// gave (empty: none).
struct AccessCase {
  const char* what;
  const char* name;
  std::uint32_t written;
  std::uint32_t reads;
  const char* reported;
};

TEST_F(PeripheralTest, AccessModesAreAppliedAndMisuseIsReportedWithTheRegistersName) {
  const AccessCase cases[] = {
      {"read-write", "CTRL", 0x34, 0x34, ""},
      {"read-only bits kept", "CTRL", 0x01000077, 0x77,
       "write of 0x1000077 to CTRL tries to change read-only bits 0x1000000; they stay 0x0"},
      {"read-only register kept", "STATUS", 0x0, 0x5, "write of 0x0 to STATUS, which is read-only; ignored"},
      {"write one to clear", "PEND", 0x00F, 0xF00, ""},
      {"write zero leaves", "PEND", 0x0, 0xF00, ""},
      {"unused bits dropped quietly", "MASK", 0xFFFFFFFF, 0xFF, ""},
  };
  for (const AccessCase& c : cases) {
    const std::size_t before = diagnostics.all().size();
    writeRegister(block, c.name, c.written);
    EXPECT_EQ(block.read(block.registerNamed(c.name).offset, 4), c.reads) << c.what;
    if (*c.reported) {
      ASSERT_EQ(diagnostics.all().size(), before + 1) << c.what;
      EXPECT_EQ(diagnostics.all().back().severity, Severity::GuestError);
      EXPECT_EQ(diagnostics.all().back().source, "SAMPLE");
      EXPECT_EQ(diagnostics.all().back().text, c.reported) << c.what;
    } else {
      EXPECT_EQ(diagnostics.all().size(), before) << c.what;
    }
  }
  // The refused write never reached the model.
  EXPECT_EQ(block.hooks, (std::vector<std::string>{"CTRL 0x34 after 0x12", "CTRL 0x1000077 after 0x34",
                                                   "PEND 0xf after 0xf0f", "PEND 0x0 after 0xf00",
                                                   "MASK 0xffffffff after 0xff"}));
}

TEST_F(PeripheralTest, ReadOfAWriteOnlyRegisterIsReportedAndReadsZero) {
  writeRegister(block, "DATA", 0xA5);
  EXPECT_EQ(readRegister(block, "DATA"), 0u);
  EXPECT_TRUE(diagnostics.contains("read of DATA, which is write-only; returns 0"));
  EXPECT_EQ(block.peek(block.registerNamed("DATA")), 0xA5u) << "the debugger still sees what was written";
}

TEST_F(PeripheralTest, AccessesWhereNoRegisterIsOrOfTheWrongWidthAreReported) {
  EXPECT_EQ(block.read(0x20, 4), 0u);
  EXPECT_TRUE(diagnostics.contains("32-bit read at 0x4f000020, where SAMPLE has no register"));
  block.write(0x00, 1, 0x56);
  EXPECT_TRUE(diagnostics.contains("8-bit write of CTRL at 0x4f000000; the register is 32-bit at 0x4f000000"));
  EXPECT_EQ(readRegister(block, "CTRL"), 0x56u);
  EXPECT_THROW(block.registerNamed("NOPE"), std::out_of_range);
}

// peek() is what a debugger shows: the value a read would return, with none
// of the read's effects.
TEST_F(PeripheralTest, PeekLeavesReceivedBytesAndErrorBitsWhereTheyAre) {
  ClockPower clocks{diagnostics};
  InterruptController intc{diagnostics};
  Uart uart{0, scheduler, diagnostics, clocks, intc};
  writeRegister(uart, "UCON", 0x245);
  uart.receive('a');
  uart.receive('b');  // overrun: 'b' is lost, UERSTAT records it
  const RegisterSpec &urxh = uart.registerNamed("URXH"), &uerstat = uart.registerNamed("UERSTAT"),
                     &utrstat = uart.registerNamed("UTRSTAT");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(uart.peek(urxh), std::uint32_t{'a'});
    EXPECT_EQ(uart.peek(uerstat), Uart::kOverrunError.mask());
    EXPECT_TRUE(Uart::kRxReady.get(uart.peek(utrstat)));
  }
  EXPECT_EQ(readRegister(uart, "UERSTAT"), Uart::kOverrunError.mask());
  EXPECT_EQ(uart.peek(uerstat), 0u) << "a bus read clears it";
  EXPECT_EQ(readRegister(uart, "URXH"), std::uint32_t{'a'});
  EXPECT_FALSE(Uart::kRxReady.get(uart.peek(utrstat)));
}

// Every model on its own, set away from its reset state, then reset by
// each cause: what the chip keeps and what it loses.
struct ResetCase {
  const char* block;
  const char* name;
  std::uint32_t afterPowerOn, afterWatchdog, afterWakeUp;
};

class EveryBlock : public ::testing::Test {
 protected:
  EveryBlock() {
    diagnostics.setEcho(false);
    for (int n = 0; n < Uart::kChannels; ++n)
      uarts[n] = std::make_unique<Uart>(n, scheduler, diagnostics, clocks, intc);
  }
  Peripheral& named(std::string_view name) {
    for (Peripheral* p : std::initializer_list<Peripheral*>{&clocks, &intc, &memctl, &wdt, &pwm, &gpio, &rtc,
                                                             uarts[0].get(), uarts[1].get(), uarts[2].get()})
      if (p->name() == name) return *p;
    throw std::out_of_range(std::string(name));
  }
  // Each register moved away from its reset value, as firmware would leave it.
  void disturb() {
    writeRegister(rtc, "RTCCON", 1);
    writeRegister(rtc, "BCDMIN", 0x42);
    writeRegister(rtc, "RTCCON", 0);
    writeRegister(gpio, "GSTATUS2", 0x7);  // every cause acknowledged
    writeRegister(gpio, "GSTATUS3", 0x30001000);
    writeRegister(gpio, "GSTATUS4", 0x1234);
    writeRegister(gpio, "MISCCR", 0x10330 | Gpio::kSdramSignalHold.mask());
    writeRegister(gpio, "GPFCON", 0x5500);
    writeRegister(wdt, "WTCON", 0);
    writeRegister(intc, "INTMSK", 0);
    writeRegister(clocks, "CLKDIVN", 7);
    writeRegister(memctl, "BANKCON6", 0x18009);
    writeRegister(pwm, "TCNTB1", 210);
    writeRegister(*uarts[2], "UBRDIV", 52);
  }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{diagnostics};
  InterruptController intc{diagnostics};
  MemoryController memctl{diagnostics};
  Watchdog wdt{scheduler, diagnostics, clocks, intc};
  PwmTimer pwm{scheduler, diagnostics, clocks, intc};
  Gpio gpio{scheduler, diagnostics, pwm, intc};
  Rtc rtc{scheduler, diagnostics, intc};
  std::unique_ptr<Uart> uarts[Uart::kChannels];
};

TEST_F(EveryBlock, ResetKeepsWhatTheChipKeepsForEachCause) {
  const std::uint32_t hold = Gpio::kSdramSignalHold.mask();
  const ResetCase cases[] = {
      {"RTC", "BCDMIN", 0x00, 0x42, 0x42},  // the RTC runs on its own supply
      {"GPIO", "GSTATUS2", 0x1, 0x4, 0x2},  // the cause, kept until acknowledged
      {"GPIO", "GSTATUS3", 0, 0x30001000, 0x30001000},
      {"GPIO", "GSTATUS4", 0, 0x1234, 0x1234},
      {"GPIO", "MISCCR", 0x10330, 0x10330, 0x10330 | hold},  // the SDRAM signals held through sleep
      {"GPIO", "GPFCON", 0, 0, 0},
      {"WDT", "WTCON", 0x8021, 0x8021, 0x8021},
      {"INTC", "INTMSK", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"CLKPWR", "CLKDIVN", 0, 0, 0},
      {"MEMCTL", "BANKCON6", 0x18008, 0x18008, 0x18008},
      {"PWM", "TCNTB1", 0, 0, 0},
      {"UART2", "UBRDIV", 0, 0, 0},
  };
  for (ResetCause cause : {ResetCause::PowerOn, ResetCause::Watchdog, ResetCause::WakeUp}) {
    disturb();
    for (const char* block : {"RTC", "GPIO", "WDT", "INTC", "CLKPWR", "MEMCTL", "PWM", "UART0", "UART1", "UART2"})
      named(block).reset(cause);
    for (const ResetCase& c : cases) {
      const std::uint32_t expected = cause == ResetCause::PowerOn    ? c.afterPowerOn
                                     : cause == ResetCause::Watchdog ? c.afterWatchdog
                                                                     : c.afterWakeUp;
      EXPECT_EQ(readRegister(named(c.block), c.name), expected)
          << c.block << " " << c.name << " after a " << resetCauseName(cause);
    }
  }
}

// The run loop takes a loop that reads a register which does not vary with
// time for a wait that only an event can end. So between two events every
// such register must read the same, while the counters declared varying do move.
TEST_F(EveryBlock, OnlyRegistersDeclaredTimeVaryingMoveBetweenEvents) {
  writeRegister(pwm, "TCFG0", 2);
  writeRegister(pwm, "TCNTB1", 50000);
  writeRegister(pwm, "TCON", PwmTimer::kManualUpdate[1].mask());
  writeRegister(pwm, "TCON", PwmTimer::kStart[1].mask());  // timer 1 counting, the watchdog too from reset
  scheduler.advanceTo(3 * kMillisecond);
  const std::vector<Peripheral*> blocks{&clocks, &intc, &memctl, &wdt, &pwm, &gpio, &rtc, uarts[0].get()};
  auto snapshot = [&] {
    std::vector<std::uint32_t> values;
    for (Peripheral* p : blocks)
      for (const RegisterSpec& r : p->registers()) values.push_back(p->peek(r));
    return values;
  };
  const std::vector<std::uint32_t> before = snapshot();
  const Time later = scheduler.nextDue() - 1;
  ASSERT_GT(later, scheduler.now() + kMillisecond) << "a stretch without events to look across";
  scheduler.advanceTo(later);
  const std::vector<std::uint32_t> after = snapshot();
  std::size_t i = 0;
  std::vector<std::string> moved;
  for (Peripheral* p : blocks) {
    for (const RegisterSpec& r : p->registers()) {
      if (before[i] != after[i]) moved.push_back(p->name() + " " + r.name);
      if (!r.variesWithTime) {
        EXPECT_EQ(before[i], after[i]) << p->name() << " " << r.name;
      }
      ++i;
    }
  }
  EXPECT_EQ(moved, (std::vector<std::string>{"WDT WTCNT", "PWM TCNTO1"}));
}

}  // namespace
}  // namespace s3c2440
