// The emulated board: the S3C2440's core and peripherals, NOR flash, SDRAM
// and the run loop that drives them on virtual time.
//
// Time: the core retires one instruction per cycle of its clock (FCLK in
// asynchronous bus mode, HCLK in fast bus mode). A block hook counts the
// instructions of each basic block as it starts; MMIO accesses are placed at
// the start of their block. Between events the core runs freely; the run
// loop steps in when the next event is due, when an interrupt line or the
// core's state changes, and when the core spins in a loop that only an event
// can end (a branch to itself, a poll of an unchanging status register):
// then virtual time jumps straight to that event.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/access_log.h"
#include "peripherals/clock_power.h"
#include "core/cpu.h"
#include "core/diagnostics.h"
#include "core/elf_image.h"
#include "peripherals/gpio.h"
#include "peripherals/interrupt_controller.h"
#include "peripherals/memory_controller.h"
#include "peripherals/pwm_timer.h"
#include "peripherals/rtc.h"
#include "core/scheduler.h"
#include "peripherals/uart.h"
#include "peripherals/watchdog.h"

namespace s3c2440 {

struct BoardOptions {
  std::uint64_t finHz = ClockPower::kDefaultFinHz;
  // Let time jump over poll loops on status registers (see Board).
  bool skipPolls = true;
};

enum class StopReason { TimeLimit, InstructionLimit, Breakpoint, Halted, Interrupted, Fault };
const char* stopReasonName(StopReason reason);

struct RunLimits {
  Time until = kNever;                            // stop at the first block at or after this instant
  std::uint64_t instructions = ~std::uint64_t{0};  // stop after retiring this many (in this run)
  std::optional<std::uint32_t> breakpoint;        // stop when a basic block starts here (not the first)
  bool exitOnHalt = false;                        // stop when the core can never run again
  bool paced = false;                             // keep virtual time in step with the wall clock
};

struct RunResult {
  StopReason reason;
  std::string message;  // for Fault and Halted: what happened, with addresses
};

enum class BootMode { Reset, Loader };

class Board {
 public:
  static constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 2u << 20;
  static constexpr std::uint32_t kSdramBase = 0x30000000, kSdramSize = 64u << 20;
  static constexpr std::uint32_t kSramBase = 0x40000000, kSramSize = 4u << 10;

  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Places the image. An entry of 0 boots from reset out of flash; any other
  // entry is loaded as a boot loader would and entered in Supervisor mode
  // with IRQ and FIQ disabled. Ends with a power-on reset.
  void load(const ElfImage& image);
  const ElfImage* image() const { return image_.get(); }
  BootMode bootMode() const { return bootMode_; }

  // Resets the chip. RAM keeps its contents except at power-on.
  void reset(ResetCause cause = ResetCause::PowerOn);

  RunResult run(const RunLimits& limits);
  // Moves virtual time forward without running the core (model tests).
  void advanceIdle(Time t);
  // Asks a running run() to stop at the next block (safe from a signal handler).
  void requestStop() { stopRequested_ = true; serviceAt_ = 0; }

  Time now();  // virtual time, with due events fired
  std::uint64_t instructionsRetired() const { return retired_; }
  std::uint64_t coreClock() const { return coreHz_; }

  // Host-side memory access, bypassing the bus: true when [address, address+length) is fitted.
  bool readMemory(std::uint32_t address, void* out, std::size_t length) const;
  bool writeMemory(std::uint32_t address, const void* data, std::size_t length);
  std::uint32_t read32(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  // Fills SDRAM with a pattern, for "whatever RAM held" (before load(): it overwrites everything).
  void fillSdram(std::uint32_t pattern);

  Cpu& cpu() { return cpu_; }
  Scheduler& scheduler() { return scheduler_; }
  Diagnostics& diagnostics() { return diagnostics_; }
  AccessLog& accessLog() { return accessLog_; }
  ClockPower& clocks() { return clocks_; }
  InterruptController& intc() { return intc_; }
  MemoryController& memctl() { return memctl_; }
  Watchdog& watchdog() { return watchdog_; }
  Uart& uart(int channel) { return *uarts_.at(channel); }
  PwmTimer& pwm() { return pwm_; }
  Gpio& gpio() { return gpio_; }
  Rtc& rtc() { return rtc_; }

  // Observers for traces: the IRQ line and the core's mode, with their times.
  void setIrqLineObserver(std::function<void(Time, bool)> observer) { irqObserver_ = std::move(observer); }
  // Observing the mode makes the run loop look at the core after every block.
  void setModeObserver(std::function<void(Time, Mode)> observer);

  // "xmain+0x1c" for an address inside the image, else the hex address.
  std::string describe(std::uint32_t address) const;

 private:
  struct MmioRegion {
    Board* board;
    Peripheral* peripheral;
  };

  void mapMemory();
  void applySdramState();
  void installHooks();
  void writeLoaderVectors();

  // Run loop.
  static void onBlock(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onInterrupt(uc_engine* uc, std::uint32_t intno, void* self);
  static std::uint64_t onMmioRead(uc_engine* uc, std::uint64_t offset, unsigned size, void* region);
  static void onMmioWrite(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                          void* region);
  void service(std::uint32_t address, std::uint32_t size);
  bool takeInterrupt(std::uint32_t address);
  bool isIdleLoop(std::uint32_t address);
  void watchControlInstructions(const ElfImage& image);
  static void onControlWrite(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onWaitForInterrupt(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  std::string whatIsAt(std::uint32_t address) const;
  std::uint32_t accessingInstruction(std::uint32_t address);
  bool haltedForGood() const;
  void skipTo(Time t);
  void syncTime();
  void updateCoreClock();
  void scheduleService();
  void stop(StopReason reason, std::string message = {});
  void handleEngineError(uc_err err);
  bool waitForWallClock(Time t);
  void skipWhileSpinning(std::uint32_t address, std::uint32_t size);
  void noteMode();

  BoardOptions options_;
  Scheduler scheduler_;
  Diagnostics diagnostics_{scheduler_};
  AccessLog accessLog_;
  Cpu cpu_;
  ClockPower clocks_;
  InterruptController intc_;
  MemoryController memctl_;
  Watchdog watchdog_;
  std::array<std::unique_ptr<Uart>, 3> uarts_;
  PwmTimer pwm_;
  Gpio gpio_;
  Rtc rtc_;
  std::vector<MmioRegion> regions_;

  std::vector<std::uint8_t> flash_, sdram_, sram_;
  std::uint32_t sdramProtection_ = UC_PROT_NONE;  // what SDRAM serves now
  std::unique_ptr<ElfImage> image_;
  BootMode bootMode_ = BootMode::Reset;

  // Time bookkeeping: now = timeBase_ + (retired_ - retiredAtBase_) * period.
  std::uint64_t retired_ = 0;        // instructions retired since power-on
  std::uint64_t retiredAtBase_ = 0;
  Time timeBase_ = 0;
  std::uint64_t coreHz_ = 0;
  unsigned __int128 periodQ32_ = 0;  // picoseconds per instruction, 32 fraction bits
  // The block hook calls service() once retired_ reaches this; 0 asks for it at the next block.
  volatile std::uint64_t serviceAt_ = 0;
  std::uint32_t blockInstructions_ = 0;  // size of the block now running, counted when the next starts
  std::uint32_t blockAddress_ = 0, blockSize_ = 0;

  static constexpr std::uint64_t kNoBreakpoint = ~std::uint64_t{0};
  std::uint64_t breakpoint_ = kNoBreakpoint;
  std::vector<uc_hook> watchHooks_;

  // The last bad access Unicorn reported, and a core exception it raised that the board does not model.
  std::uint32_t faultAddress_ = 0;
  // Where the last logged access of the current pass through a block was made.
  std::uint64_t cursorRetired_ = ~std::uint64_t{0};
  std::uint32_t cursorBlock_ = 0, cursor_ = 0;
  int faultSize_ = 0;
  std::string engineFault_;

  // Run state.
  const RunLimits* limits_ = nullptr;
  std::uint64_t runStartRetired_ = 0;
  std::optional<RunResult> stopped_;
  std::optional<std::uint32_t> resumeAt_;  // the block whose hook stopped the run
  volatile bool stopRequested_ = false;
  bool coreIdle_ = false;      // CLKCON IDLE: stopped until an interrupt request
  bool coreAsleep_ = false;    // CLKCON SLEEP
  bool sdramChanged_ = false;
  std::optional<ResetCause> resetPending_;
  std::optional<std::uint32_t> swiReturn_;  // an SWI ran: enter its exception at the next block
  bool watchMode_ = false;
  Mode lastMode_ = Mode::Supervisor;

  // Poll-loop detection: the same register read from the same small block
  // with the same value, with nothing else accessed in between.
  std::uint32_t pollBlock_ = 0, pollAddress_ = 0, pollValue_ = 0;
  unsigned pollRepeats_ = 0;
  bool pollSpinning_ = false;

  // Idle-loop cache: address -> is a branch to itself.
  std::array<std::uint64_t, 256> idleCache_{};

  // Pacing against the wall clock.
  std::int64_t paceStartNs_ = 0;
  Time paceStartTime_ = 0;

  bool irqLine_ = false;
  std::function<void(Time, bool)> irqObserver_;
  std::function<void(Time, Mode)> modeObserver_;
};

}  // namespace s3c2440
