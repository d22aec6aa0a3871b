// The emulated board, wired: the S3C2440's core, its memories and the list
// of its peripheral blocks, each connected to the interrupt controller and
// the clocks it uses. The board is the wiring and reset; its executor runs
// it (core/executor.h) and is reached for control through control().
//
// Adding a peripheral: write its model in peripherals/, construct it here
// and put it in the device list (one line in Board::Board).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/access_log.h"
#include "core/bus_faults.h"
#include "core/cp15.h"
#include "core/cpu.h"
#include "base/diagnostics.h"
#include "base/replay_gate.h"
#include "core/elf_image.h"
#include "core/execution_control.h"
#include "core/executor.h"
#include "core/memory.h"
#include "core/mmu.h"
#include "base/scheduler.h"
#include "core/sleep_control.h"
#include "peripherals/clock_power.h"
#include "peripherals/gpio.h"
#include "peripherals/interrupt_controller.h"
#include "peripherals/memory_controller.h"
#include "peripherals/pwm_timer.h"
#include "peripherals/rtc.h"
#include "peripherals/uart.h"
#include "peripherals/watchdog.h"

namespace s3c2440 {

struct BoardOptions {
  std::uint64_t finHz = ClockPower::kDefaultFinHz;
  // Let time jump over loops proven to poll a register only an event can
  // change, and over the rounds of an interrupt that changes nothing.
  bool skipPolls = true;
  // Snapshots visit only the pages written since the last one, where the
  // kernel can say which (core/page_writes.h); false compares every page.
  bool trackPageWrites = true;
};

// Reset: from the reset vector in flash. Loader: an image entered as a boot
// loader would enter it. Linux: a kernel started as a Linux boot loader would.
enum class BootMode { Reset, Loader, Linux };

class LinuxBoot;

struct Snapshot {
  std::vector<std::uint8_t> bytes;  // everything but the memories
  StatePages pages;                 // flash, SDRAM, SRAM, page by page

  bool operator==(const Snapshot& other) const;
  // One run of bytes (a state file's contents), and back; throws StateError.
  std::vector<std::uint8_t> flatten() const;
  static Snapshot unflatten(std::span<const std::uint8_t> flat);
};

class Board {
 public:
  static constexpr std::uint32_t kFlashBase = Memory::kFlashBase, kFlashSize = Memory::kFlashSize;
  static constexpr std::uint32_t kSdramBase = Memory::kSdramBase, kSdramSize = Memory::kSdramSize;
  static constexpr std::uint32_t kSramBase = Memory::kSramBase, kSramSize = Memory::kSramSize;

  explicit Board(BoardOptions options = {});
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Places the image. An entry of 0 boots from reset out of flash; any other
  // entry is loaded as a boot loader would and entered in Supervisor mode
  // with IRQ and FIQ disabled. Ends with a power-on reset.
  void load(const ElfImage& image);
  // Places a Linux kernel and starts it as a boot loader would, at this
  // reset and every later one: a reboot through the watchdog starts the same
  // kernel again. Ends with a power-on reset.
  void load(const LinuxBoot& boot);
  const ElfImage* image() const { return image_.get(); }
  BootMode bootMode() const { return bootMode_; }

  // The whole board's state, to go back into this board or one wired and
  // loaded the same way. A snapshot that does not fit is refused with a
  // StateError and the board is left as it was.
  // Against `since` (a snapshot of this board), memory pages that have not
  // changed since are shared with it rather than copied.
  Snapshot save(const Snapshot* since = nullptr);
  void restore(const Snapshot& snapshot);

  // Resets the chip. RAM keeps its contents except at power-on.
  void reset(ResetCause cause = ResetCause::PowerOn);
  // A power cycle, as a debugger's or the web page's reset makes it: every
  // block at its power-on state, memory as the image leaves it (placed
  // again, as a boot loader would for an image in SDRAM). Board time goes on.
  void powerCycle();

  ExecutionControl& control() { return executor_; }
  Executor& executor() { return executor_; }
  Stop run(const RunLimits& limits) { return executor_.run(limits); }
  void requestStop() { executor_.requestStop(); }  // safe from a signal handler
  Time now() { return executor_.now(); }            // board time, with due events fired
  std::uint64_t instructionsRetired() const { return executor_.instructionsRetired(); }
  std::uint64_t instructionsRepeated() const { return executor_.instructionsRepeated(); }
  std::uint64_t coreClock() const { return executor_.coreClock(); }
  void advanceIdle(Time t) { executor_.advanceIdle(t); }  // time moves without the core (model tests)

  // Host-side memory access, bypassing the bus: true when [address, address+length) is fitted.
  bool readMemory(std::uint32_t address, void* out, std::size_t length) const;
  bool writeMemory(std::uint32_t address, const void* data, std::size_t length);
  std::uint32_t read32(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  // Fills SDRAM with a pattern, for "whatever RAM held" (before load(): it overwrites everything).
  void fillSdram(std::uint32_t pattern) { memory_.fillSdram(pattern); }
  void fillSdram(std::uint32_t pattern, std::uint32_t address, std::uint32_t length) {
    memory_.fillSdram(pattern, address, length);
  }

  // A debugger's access: memories as above (flash too), peripheral registers
  // without a read's side effects; a register write is a bus write.
  bool debugRead(std::uint32_t address, void* out, std::size_t length);
  bool debugWrite(std::uint32_t address, const void* data, std::size_t length);
  // Whether every byte of [address, address + length) is memory or a register block.
  bool debugFitted(std::uint32_t address, std::uint64_t length) const;
  // The same at the core's virtual addresses: through the MMU's tables
  // when it is on (no permission checked), page by page.
  bool debugReadVirtual(std::uint32_t address, void* out, std::size_t length);
  bool debugWriteVirtual(std::uint32_t address, const void* data, std::size_t length);
  bool debugFittedVirtual(std::uint32_t address, std::uint64_t length);

  // The device list, in the order of the register map.
  const std::vector<Peripheral*>& devices() const { return devices_; }
  Peripheral* device(std::string_view name) const;  // by its name in the register map, any case

  Cpu& cpu() { return cpu_; }
  Cp15& cp15() { return cp15_; }
  Mmu& mmu() { return mmu_; }
  Memory& memory() { return memory_; }
  Scheduler& scheduler() { return scheduler_; }
  Diagnostics& diagnostics() { return diagnostics_; }
  AccessLog& accessLog() { return accessLog_; }
  BusFaults& busFaults() { return busFaults_; }
  // What the host sides have already been given of this run (not state: a
  // snapshot's place in it is kept beside the snapshot).
  ReplayGate& replay() { return replay_; }
  ClockPower& clocks() { return clocks_; }
  InterruptController& intc() { return intc_; }
  MemoryController& memctl() { return memctl_; }
  Watchdog& watchdog() { return watchdog_; }
  Uart& uart(int channel) { return *uarts_.at(channel); }
  PwmTimer& pwm() { return pwm_; }
  Gpio& gpio() { return gpio_; }
  Rtc& rtc() { return rtc_; }
  SleepControl& sleep() { return sleep_; }

  // Observers for traces: the IRQ line and the core's mode, with their times.
  void addIrqLineObserver(std::function<void(Time, bool)> observer) {
    executor_.addIrqLineObserver(std::move(observer));
  }
  void setModeObserver(std::function<void(Time, Mode)> observer) { executor_.setModeObserver(std::move(observer)); }
  // Aborts and undefined instructions, once taken (register dumps).
  void setFaultObserver(std::function<void(Exception)> observer) { executor_.setFaultObserver(std::move(observer)); }

  // "xmain+0x1c" for an address inside the image, else the hex address.
  std::string describe(std::uint32_t address) const;

 private:
  void state(StateIo& io);
  void writeLoaderVectors();
  Peripheral* deviceAt(std::uint32_t address) const;

  Scheduler scheduler_;
  Diagnostics diagnostics_{scheduler_};
  AccessLog accessLog_;
  ReplayGate replay_;
  Cpu cpu_;
  Memory memory_;
  Cp15 cp15_{cpu_, diagnostics_};
  Mmu mmu_{cpu_, memory_};
  ClockPower clocks_;
  InterruptController intc_;
  MemoryController memctl_;
  Watchdog watchdog_;
  std::array<std::unique_ptr<Uart>, 3> uarts_;
  PwmTimer pwm_;
  Gpio gpio_;
  Rtc rtc_;
  std::vector<Peripheral*> devices_;
  BusFaults busFaults_;
  SleepControl sleep_{*this};
  Executor executor_;

  std::unique_ptr<ElfImage> image_;
  std::shared_ptr<const LinuxBoot> linux_;
  BootMode bootMode_ = BootMode::Reset;
};

}  // namespace s3c2440
