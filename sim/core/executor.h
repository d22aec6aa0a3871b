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

#include "core/code_hooks.h"
#include "core/core_power.h"
#include "core/core_time.h"
#include "core/cpu.h"
#include "core/debug_points.h"
#include "core/engine_exceptions.h"
#include "core/execution_control.h"
#include "core/mmio_bus.h"
#include "core/interrupt_loop.h"
#include "core/poll_detector.h"
#include "core/translated_code.h"
#include "core/wall_clock_pace.h"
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
  void addBreakpoint(std::uint32_t address) override { debug_.addBreakpoint(address); }
  void removeBreakpoint(std::uint32_t address) override { debug_.removeBreakpoint(address); }
  void addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    debug_.addWatchpoint(address, length, kind);
  }
  void removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    debug_.removeWatchpoint(address, length, kind);
  }
  void setInstructionObserver(std::function<void(std::uint32_t, Time)> observer) override {
    debug_.setInstructionObserver(std::move(observer));
  }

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
  void mapDevices(const std::vector<Peripheral*>& devices) { bus_.map(devices); }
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
  // step of a wait), where the source turns the input into events at now
  // (and says whether it put any on a line).
  // So interactive input lands at whatever instant the run had reached:
  // it is not reproducible, scripted input is. While `open` says more
  // may come, a core waiting for an event that nothing scheduled waits for
  // the host instead of halting. Several sources may feed the board (the
  // serial ports, the web page): each is taken in the order it was added,
  // and says whether it put any input on a line.
  // A source a person drives while watching the board (the web page) is
  // `watched`: there, with --fast, a core that only waits (idle, spinning,
  // a loop proven to change nothing) lets board time pass at most
  // kWatchedWaitRate times as fast as the wall clock. Unbounded, such a
  // wait reaches the end of board time (213 days) within a second, and the
  // run ends before the person could press a button.
  static constexpr std::uint64_t kWatchedWaitRate = 100'000;
  std::size_t addHostInput(std::function<bool()> take, std::function<bool()> open, bool watched = false);  // a handle
  void removeHostInput(std::size_t handle);
  // Whether board time follows the wall clock, for the rest of this run
  // (the next run takes its limits' pace).
  bool paced() const { return limits_ && limits_->paced; }
  void setPaced(bool on);
  // Semihosting's SWI hook (core/engine_exceptions.h).
  void setSwiHandler(std::function<bool(std::uint32_t, bool)> handler) { exceptions_.setSwiHandler(std::move(handler)); }
  void hostInputArrived() {
    hostInputArrived_ = true;
    requestService();
  }

  // Each observer hears every change of the IRQ line (the VCD recorder, the web page's trace).
  void addIrqLineObserver(std::function<void(Time, bool)> observer) { irqObservers_.push_back(std::move(observer)); }
  void noteIrqLine(bool up);
  // Observing the mode makes the executor look at the core after every block.
  void setModeObserver(std::function<void(Time, Mode)> observer);
  // Told of each exception an instruction raised (core/engine_exceptions.h).
  void setFaultObserver(std::function<void(Exception)> observer) { exceptions_.setFaultObserver(std::move(observer)); }

  // For the run loop's parts (core/mmio_bus.h, core/debug_points.h,
  // core/engine_exceptions.h, core/code_hooks.h): the board, where the
  // running block stands, and the steps of the loop they take from inside
  // the engine's hooks.
  Board& board() const { return board_; }
  Cpu& cpu() const { return cpu_; }
  const CoreTime& coreTime() const { return time_; }
  CorePower& power() { return power_; }
  TranslatedCode& code() { return code_; }
  const MmioBus& bus() const { return bus_; }
  DebugPoints& debugPoints() { return debug_; }
  EngineExceptions& exceptions() { return exceptions_; }
  PollDetector& poll() { return poll_; }
  InterruptLoop& interruptLoop() { return interruptLoop_; }
  bool skippingPolls() const { return skipPolls_; }
  std::uint32_t blockAddress() const { return blockAddress_; }
  std::uint32_t blockSize() const { return blockSize_; }
  unsigned blockShift() const { return blockShift_; }
  // The instant the instruction at `pc` of the running block starts.
  Time instantOf(std::uint32_t pc) const { return time_.at(time_.retired() + indexInBlock(pc)); }
  // Whether the instruction at `pc` of the running block is the one the run started on.
  bool isRunStart(std::uint32_t pc) const {
    return pc == runStartPc_ && time_.retired() + indexInBlock(pc) == runStartRetired_;
  }
  // A hook has stopped the engine or the run: later hooks of the block do nothing.
  bool engineStopping() const { return restart_ || stop_; }
  void retire(std::uint64_t n) { time_.retire(n); }
  void retireUpTo(std::uint32_t pc);  // the instructions of the running block before `pc`
  void retireThrough(std::uint32_t pc) {  // ... and the one at `pc`
    retireUpTo(pc);
    time_.retire(1);
  }
  // A fetch fault at a block's start: the block before it has run, and the
  // fetch went through the pipeline.
  void retireBlockAndFault() {
    time_.retire(blockInstructions_ + 1);
    blockInstructions_ = 0;
  }
  void advanceBoard(Time t);  // scheduler to `t`, firing what is due
  void stop(StopReason reason, std::string message = {});
  // The run stops before the instruction at `pc` of the running block.
  void stopBefore(std::uint32_t pc, StopReason reason, std::optional<WatchHit> watch = std::nullopt);
  // The rest of the block does not run; the engine goes on at `pc`, after
  // a look at the board when `boundary`.
  void stopEngine(std::uint32_t pc, bool boundary);
  // The core stands before `pc` outside the engine: the look at the board.
  void boundaryOutsideEngine(std::uint32_t pc) { boundary(pc, false); }
  void enterException(Exception e, std::uint32_t returnLink);
  void controlWritten() {
    controlChanged_ = true;  // re-read c1 (bus mode, vectors, caches, MMU) once it is written
    sdramChanged_ = true;    // the I-cache bit decides what SDRAM in self refresh serves
  }
  CoreRegisters coreRegisters() const;
  std::uint32_t fetch(std::uint32_t address) const;  // a word of the guest's code or data at its virtual address
  std::uint16_t thumbHalfword(std::uint32_t address) const;

 private:
  struct Restart {
    std::uint32_t pc;
    bool boundary;  // look at the board before running on
  };

  static void onBlock(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onTranslated(uc_engine* uc, uc_tb* block, uc_tb* previous, void* self);
  [[gnu::noinline]] void lookAtBlock(std::uint32_t address);
  [[gnu::noinline]] void newBlock(std::uint32_t address, std::uint32_t size);
  void blockStarts(std::uint32_t address);
  void enterBlock(std::uint32_t address, std::uint32_t size, unsigned shift) {
    blockInstructions_ = size >> shift;
    blockAddress_ = address;
    blockSize_ = size;
    blockShift_ = shift;
  }
  std::uint64_t indexInBlock(std::uint32_t pc) const { return (pc - blockAddress_) >> blockShift_; }
  // The core stands before the instruction at `pc` with time exact: fire
  // what is due, take what is pending, check the limits, wait if stuck.
  void boundary(std::uint32_t pc, bool inBlockHook);
  void scheduleService();
  void waitWhileStuck(std::uint32_t pc);
  bool takeInterrupt(std::uint32_t pc);
  bool pollStillHolds();
  bool haltedForGood() const;
  bool unobserved() const;
  std::string endOfTime() const;
  bool requestWaits(bool masked);
  bool transmitting();  // a UART frame is on the wire
  bool branchToSelf(std::uint32_t pc);
  void skipTo(Time t);
  void updateClock();
  void applySdramState();
  void noteMode();
  void noteModeAfter(std::uint8_t modeAfter);
  std::uint8_t modeAfterBlock(std::uint32_t address, std::uint32_t size, bool thumb);
  // False when a stop request or host input cut the wait short.
  bool waitForWallClock(Time t) {
    return pace_.waitFor(t, [this] { return stopRequested_ || hostInputArrived_.load(); });
  }
  bool takeHostInput();

  Board& board_;
  Cpu& cpu_;
  CoreTime time_;
  PollDetector poll_;
  InterruptLoop interruptLoop_;
  TranslatedCode code_{board_, cpu_};
  std::uint64_t interruptRound_ = 0;
  std::uint64_t repeated_ = 0;  // instructions counted without being run: proven rounds and spins

  // The block now running: counted when the next one starts.
  std::uint32_t blockAddress_ = 0, blockSize_ = 0, blockShift_ = 2;
  std::uint64_t blockInstructions_ = 0;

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
  WallClockPace pace_;

  bool sdramChanged_ = false, controlChanged_ = true;
  bool skipPolls_ = true;
  bool alignmentCheckReported_ = false;

  // The parts, each owning its state.
  CorePower power_;
  MmioBus bus_{*this};
  DebugPoints debug_{*this};
  EngineExceptions exceptions_{*this};
  CodeHooks codeHooks_{*this};

  struct HostInput {
    std::function<bool()> take;
    std::function<bool()> open;
    bool watched;
  };
  bool watched() const;
  std::map<std::size_t, HostInput> hostInputs_;
  std::size_t nextHostInput_ = 0;
  std::atomic<bool> hostInputArrived_{false};

  std::array<std::uint64_t, 256> idleCache_{};  // address -> is a branch to itself
  bool irqLine_ = false;
  std::vector<std::function<void(Time, bool)>> irqObservers_;
  std::function<void(Time, Mode)> modeObserver_;
  Mode lastMode_ = Mode::Supervisor;
  std::uint8_t modeAfterLast_ = TranslatedCode::kMayChangeMode;  // what the block last looked at does to the mode
};

}  // namespace s3c2440
