// Runs the board: the only part that drives Unicorn's execution. It keeps
// board time from the instructions the core retires, looks at the board at
// instruction boundaries (when a device asks, when an event is due, when a
// limit is reached), takes exceptions and interrupts as the ARM architecture
// defines them, and lets time jump when the core can do nothing until the
// next event.
//
// Boundaries are exact: a boundary that falls inside a translated block is
// reached by stopping at the block's start and running again up to that
// instruction, so an event is seen, an interrupt taken and a run stopped at
// the same instruction whether the core runs freely or one step at a time.
// A peripheral access happens at its own instruction's instant. What an
// access itself raises (an interrupt unmasked by a write, an event due
// within the block) is seen at the end of the accessing block, as in QEMU.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/core_time.h"
#include "core/cpu.h"
#include "core/execution_control.h"
#include "core/fault_locator.h"
#include "core/interrupt_loop.h"
#include "core/poll_detector.h"
#include "core/translation_budget.h"
#include "peripherals/peripheral.h"

namespace s3c2440 {

class Board;
class ElfImage;

class Executor final : public ExecutionControl {
 public:
  explicit Executor(Board& board);
  ~Executor() override;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // ExecutionControl
  Stop run(const RunLimits& limits) override;
  Stop step() override;
  void requestStop() override {
    stopRequested_ = true;
    requestService();
  }
  void addBreakpoint(std::uint32_t address) override;
  void removeBreakpoint(std::uint32_t address) override;
  void addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  void removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  void setInstructionObserver(std::function<void(std::uint32_t, Time)> observer) override;

  // For the run watchdog (core/run_watchdog.h), on its own thread: whether a
  // run goes on, how far it has come, and where the core is. The count of
  // instructions and the place are read as the run loop leaves them, without
  // holding it: a snapshot to compare and print, not state to act on.
  struct Progress {
    std::uint64_t retired = 0;
    Time time = 0;  // board time at the latest boundary
    bool operator==(const Progress&) const = default;
  };
  bool running() const { return inRun_.load(std::memory_order_relaxed); }
  Progress progress() const {
    return {__atomic_load_n(&time_.retiredCount(), __ATOMIC_RELAXED), boundaryTime_.load(std::memory_order_relaxed)};
  }
  std::string whereNow() const;
  bool stopRequested() const { return stopRequested_; }

  // Board time, with the events due by now fired.
  Time now();
  std::uint64_t instructionsRetired() const { return time_.retired(); }
  // Of those, the ones counted without being run one by one: a branch to
  // itself, an exception back to itself, the rounds of a proven interrupt loop.
  std::uint64_t instructionsRepeated() const { return repeated_; }
  std::uint64_t coreClock() const { return time_.clockHz(); }
  // Moves board time forward without running the core (model tests).
  void advanceIdle(Time t);

  // From the board's wiring.
  void mapDevices(const std::vector<Peripheral*>& devices);
  void requestService() {
    maskedUntil_ = 0;
    modeOnlyUntil_ = 0;
    serviceAt_ = 0;
  }
  void enterIdle();                       // CLKCON IDLE: the core stops until an interrupt request
  void enterSleep();                      // CLKCON SLEEP
  void requestReset(ResetCause cause);    // done at the next boundary
  void sdramChanged();
  void clockChanged();
  void afterReset();                      // the board was reset: nothing in flight survives
  // Time, instruction counts and the power state. Restoring forgets what
  // the run loop only learnt by watching (proven polls and interrupt
  // rounds, a repeating exception, translations and their caches): it is
  // learnt again from the code, and skips only what would run the same.
  void state(StateIo& io);
  void codeLoaded(const ElfImage& image); // new code: forget its hooks and translations
  void codeChanged(std::uint32_t address, std::size_t length);  // the host wrote memory
  void setPollSkipping(bool on) { skipPolls_ = on; }

  // Input from the host (a terminal, a pipe, a pseudo-terminal) arrives on
  // other threads at wall-clock instants the board cannot know. Its source
  // calls hostInputArrived() from any thread; the run loop then calls
  // `take` at the next board-time instant it looks at (a boundary, or a
  // step of a wait), where the source turns the input into events at now.
  // So interactive input lands at whatever instant the run had reached:
  // it is not reproducible, scripted input is. While `open` says more
  // may come, a core waiting for an event that nothing scheduled waits for
  // the host instead of halting.
  void setHostInput(std::function<void()> take, std::function<bool()> open);
  // Semihosting: offered every SWI the guest executes (its return address
  // and whether it was Thumb) before the SWI exception; true when served.
  void setSwiHandler(std::function<bool(std::uint32_t, bool)> handler) { swiHandler_ = std::move(handler); }
  void hostInputArrived() {
    hostInputArrived_ = true;
    requestService();
  }

  void setIrqLineObserver(std::function<void(Time, bool)> observer) { irqObserver_ = std::move(observer); }
  void noteIrqLine(bool up);
  // Observing the mode makes the executor look at the core after every block.
  void setModeObserver(std::function<void(Time, Mode)> observer);
  // Called once the core has entered an exception an instruction raised
  // (undefined instruction, prefetch or data abort), in the exception's mode.
  void setFaultObserver(std::function<void(Exception)> observer) { faultObserver_ = std::move(observer); }

 private:
  struct MmioRegion {
    Executor* executor;
    Peripheral* device;
  };
  struct Watchpoint {
    std::uint32_t address, length;
    WatchKind kind;
    uc_hook hook;
  };
  struct Access {
    Peripheral& device;
    std::uint32_t offset, address;
    std::uint32_t pc;  // the accessing instruction
    Time instant;
  };
  struct Restart {
    std::uint32_t pc;
    bool boundary;  // look at the board before running on
  };

  // Hooks.
  static void onBlock(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onBreakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onInstruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onWatchedInstruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onTranslated(uc_engine* uc, uc_tb* block, uc_tb* previous, void* self);
  static void onSoftwareInterrupt(uc_engine* uc, std::uint32_t intno, void* self);
  static bool onBadAccess(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                          void* self);
  static void onWatchedAccess(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t value, void* self);
  static std::uint64_t onMmioRead(uc_engine* uc, std::uint64_t offset, unsigned size, void* region);
  static void onMmioWrite(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* region);

  // Hooks the instructions of the code at [address, address + size) that
  // the engine gets wrong and are not hooked yet; true when it added any
  // (the code's translations must then be dropped for the hooks to take effect).
  bool watchInstructions(std::uint32_t address, std::uint32_t size, bool thumb);
  void coprocessorTransfer(std::uint32_t pc);
  void thumbBranchLink(std::uint32_t pc);
  static bool isBlPrefix(std::uint16_t h) { return (h & 0xF800) == 0xF000; }
  static bool isBlSuffix(std::uint16_t h) { return (h & 0xF800) == 0xF800; }
  static bool isBlxSuffix(std::uint16_t h) { return (h & 0xF800) == 0xE800; }
  std::uint16_t thumbHalfword(std::uint32_t address) const;
  void undefinedInstruction(std::uint32_t pc, std::uint32_t word, std::uint32_t width);
  // An abort the engine's MMU raised at `pc` (the instruction, or the
  // address it could not fetch), taken once the engine has stopped.
  struct MmuAbort {
    bool prefetch;
    std::uint32_t pc;
  };
  void takeMmuAbort(const MmuAbort& abort);
  // The fault status and address of the data access of the instruction at
  // `pc` that the MMU refuses, as the ARM920T reports them.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dataFault(std::uint32_t pc);
  std::uint32_t busFaultAddress(std::uint32_t pc);
  struct DataAccess {
    std::uint32_t address;  // the one access's, or a multiple's first word
    std::uint32_t count;    // accesses: a multiple's words, else 1
    bool load, swap;
    bool user;  // LDRT/STRT: checked with User permissions
    std::uint32_t at(std::uint32_t i) const { return address + 4 * i; }
  };
  std::optional<DataAccess> dataAccess(std::uint32_t pc);
  void afterException(std::optional<Exception> taken, std::uint32_t pc);
  void blockStarts(std::uint32_t address);
  // The core stands before the instruction at `pc` with time exact: fire
  // what is due, take what is pending, check the limits, wait if stuck.
  void boundary(std::uint32_t pc, bool inBlockHook);
  void scheduleService();
  void waitWhileStuck(std::uint32_t pc);
  bool takeInterrupt(std::uint32_t pc);
  bool pollStillHolds();
  void enterException(Exception e, std::uint32_t returnLink);
  bool haltedForGood() const;
  bool unobserved() const;
  std::string endOfTime() const;
  bool requestWaits(bool masked);
  bool transmitting();  // a UART frame is on the wire
  bool branchToSelf(std::uint32_t pc);
  void handleEngineError(uc_err err);
  void stop(StopReason reason, std::string message = {});
  void stopEngine(std::uint32_t pc, bool boundary);
  std::uint64_t indexInBlock(std::uint32_t pc) const { return (pc - blockAddress_) >> blockShift_; }
  void retireUpTo(std::uint32_t pc);  // the instructions of the running block before `pc`
  [[gnu::noinline]] unsigned learnMode(std::uint32_t address);
  [[gnu::noinline]] void lookAtBlock(std::uint32_t address);
  [[gnu::noinline]] void newBlock(std::uint32_t address, std::uint32_t size);
  void flushTranslations();
  void dropBreakpointCode(std::uint32_t address);
  void chargeFailedTranslation();
  void dropCode(std::uint32_t begin, std::uint64_t end);
  void dropAllCode();
  void enterBlock(std::uint32_t address, std::uint32_t size, unsigned shift) {
    blockInstructions_ = size >> shift;
    blockAddress_ = address;
    blockSize_ = size;
    blockShift_ = shift;
  }
  std::uint32_t accessingInstruction(std::uint32_t address);
  Access accessAt(void* region, std::uint64_t offset);
  void logAccess(const Access& a, std::uint32_t value, unsigned size, bool write);
  void advanceBoard(Time t);  // scheduler to `t`, firing what is due
  void skipTo(Time t);
  void updateClock();
  void applySdramState();
  void noteMode();
  void setExactMode();
  void checkWatch(std::uint32_t address, unsigned size, bool write, std::uint32_t pc);
  bool waitForWallClock(Time t);
  bool splitLoadPart(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value);
  void noteLoad(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value);
  bool alignStore(std::uint32_t pc, std::uint32_t& address, unsigned& size, std::uint64_t& value);
  void takeHostInput();
  CoreRegisters coreRegisters() const;
  std::uint32_t fetch(std::uint32_t address) const;

  Board& board_;
  Cpu& cpu_;
  CoreTime time_;
  PollDetector poll_;
  InterruptLoop interruptLoop_;
  TranslationBudget translations_{Cpu::kTranslationBufferBytes};
  bool flushDue_ = false;  // the translation buffer is flushed before the engine runs again
  bool engineRan_ = false;  // the engine may hold translations: it has run since the last flush or drop
  std::uint64_t interruptRound_ = 0;
  std::uint64_t repeated_ = 0;  // instructions counted without being run: proven rounds and spins
  AccessSites accessSites_;
  std::vector<MmioRegion> regions_;

  // The block now running: counted when the next one starts.
  std::uint32_t blockAddress_ = 0, blockSize_ = 0, blockShift_ = 2;
  std::uint64_t blockInstructions_ = 0;
  struct ModeEntry {
    std::uint32_t address = 1;  // block addresses are even: 1 is never one
    unsigned shift = 2;
  };
  // Block address -> ARM (2) or Thumb (1) instruction size shift. At 256
  // entries the demonstration's blocks 512 bytes apart kept evicting each other.
  std::array<ModeEntry, 4096> modeCache_{};

  // The block hook looks at the board once the instruction count reaches this; 0 asks at the next block.
  volatile std::uint64_t serviceAt_ = 0;
  // While a request waits only for the core's mask bits, the blocks that end
  // by this count need no more than a look at those bits.
  volatile std::uint64_t maskedUntil_ = 0;
  // With a mode observer, the blocks that end by this count need no more than a look at the mode.
  volatile std::uint64_t modeOnlyUntil_ = 0;
  std::uint64_t sliceInstructions_ = 1;  // kSlice at the current clock
  std::uint64_t exactAt_ = 0;  // the next boundary that must fall on its exact instruction (event, limit)
  std::optional<std::uint64_t> until_;  // run the next engine call only up to this address
  std::optional<Restart> restart_;      // a hook stopped the engine: where to go on
  bool inBlockHook_ = false;            // the boundary runs inside the engine: a PC it writes is a jump, no stop may go with it

  // Run state.
  const RunLimits* limits_ = nullptr;  // the run's limits (runLimits_) while a run goes on
  RunLimits runLimits_;
  std::uint64_t runStartRetired_ = 0;
  std::uint32_t runStartPc_ = 0;
  std::optional<Stop> stop_;
  volatile bool stopRequested_ = false;
  std::atomic<bool> inRun_{false};
  std::atomic<Time> boundaryTime_{0};  // published for the run watchdog
  void noteProgress() { boundaryTime_.store(time_.now(), std::memory_order_relaxed); }
  std::int64_t paceStartNs_ = 0;
  Time paceStartTime_ = 0;

  // The core's state beyond its registers.
  bool idle_ = false, asleep_ = false;
  std::optional<ResetCause> resetPending_;
  std::optional<std::uint32_t> swiReturn_;
  std::string engineFault_;
  bool sdramChanged_ = false, controlChanged_ = true;
  bool skipPolls_ = true;
  bool alignmentCheckReported_ = false;
  // An exception that leaves the core where it was (an abort vector in erased flash).
  std::optional<CoreRegisters> lastException_;
  std::uint32_t lastExceptionPc_ = 0;
  // The message of the last undefined instruction: a loop that returns to
  // one reports it again and again, and formatting cost most of its entry.
  struct UndefinedReport {
    std::uint32_t pc = 0, word = 0, width = 0;
    Mode mode = Mode::User;
    std::string text;
  } lastUndefined_;
  bool stuckInException_ = false;

  // Debugging.
  std::map<std::uint32_t, uc_hook> breakpoints_;
  std::optional<std::uint32_t> runBreakpoint_;
  std::vector<Watchpoint> watchpoints_;
  bool watchingMmio_ = false;
  std::optional<WatchHit> watchHit_;
  std::function<void(std::uint32_t, Time)> instructionObserver_;
  std::optional<uc_hook> everyInstruction_;
  std::map<std::uint32_t, uc_hook> instructionHooks_;  // by address, see watchInstructions
  std::optional<std::uint32_t> undefinedTaken_;        // in a hook: the rest is done once the engine stopped
  std::optional<MmuAbort> mmuAbort_;
  // Translations to drop once the engine has stopped: code whose CP15
  // transfers were hooked after it was translated.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dropAfterRun_;

  // The parts of an unaligned peripheral access still to come (see splitLoadPart).
  struct SplitAccess {
    std::uint64_t pass;  // the instructions retired when its block began
    std::uint32_t pc, next, value;
    unsigned size, remaining;  // remaining: byte writes of a store still to drop
  };
  std::optional<SplitAccess> split_;
  std::function<bool(std::uint32_t, bool)> swiHandler_;
  std::function<void()> hostTake_;
  std::function<bool()> hostOpen_;
  std::atomic<bool> hostInputArrived_{false};

  std::array<std::uint64_t, 256> idleCache_{};  // address -> is a branch to itself
  bool irqLine_ = false;
  std::function<void(Time, bool)> irqObserver_;
  std::function<void(Time, Mode)> modeObserver_;
  std::function<void(Exception)> faultObserver_;
  Mode lastMode_ = Mode::Supervisor;
};

}  // namespace s3c2440
