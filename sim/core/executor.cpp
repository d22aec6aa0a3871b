#include "core/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "core/board.h"
#include "core/host_wait.h"
#include "core/cp15.h"
#include "core/mmu.h"

namespace s3c2440 {
namespace {

// An end past the 32-bit address space: the engine never reaches it. (Any
// 32-bit address is one a guest can jump to: at the old 0xFFFFFFF8 the engine
// returned at once, again and again.)
constexpr std::uint64_t kNoUntil = std::uint64_t{1} << 32;
constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;
constexpr std::uint16_t kThumbBranchToSelf = 0xE7FE;
constexpr Time kSlice = 10 * kMillisecond;  // longest stretch between looks at the board

// The FSR of an external abort on a data access or a fetch (a bus error):
// "non-line fetch", for a section or with the MMU off, or for a page.
std::uint32_t externalAbort(const Translation& t) {
  return static_cast<std::uint32_t>(t.domain) << 4 | (t.page ? kFaultExternalNonLinePage : kFaultExternalNonLineSection);
}

std::int64_t wallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool overlaps(std::uint32_t a, std::uint32_t aLength, std::uint32_t b, std::uint32_t bLength) {
  return a - b < bLength || b - a < aLength;
}

}  // namespace

const char* stopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::TimeLimit: return "time limit";
    case StopReason::InstructionLimit: return "instruction limit";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::Halted: return "halted";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::Fault: return "fault";
  }
  return "?";
}

Executor::Executor(Board& board)
    : board_(board), cpu_(board.cpu()), poll_([this](std::uint32_t a) { return fetch(a); }),
      interruptLoop_([this](std::uint32_t a) { return fetch(a); }) {
  uc_engine* uc = cpu_.engine();
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), this, 1, 0);
  uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(onSoftwareInterrupt), this, 1, 0);
  uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(onBadAccess), this, 1, 0);
  uc_hook_add(uc, &hook, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(onTranslated), this, 1, 0);
  board.scheduler().setServiceListener([this] { requestService(); });
}

Executor::~Executor() = default;

void Executor::mapDevices(const std::vector<Peripheral*>& devices) {
  regions_.clear();
  regions_.reserve(devices.size());
  for (Peripheral* p : devices) {
    regions_.push_back({this, p});
    const uc_err err = uc_mmio_map(cpu_.engine(), p->base(), 0x1000, onMmioRead, &regions_.back(), onMmioWrite,
                                   &regions_.back());
    if (err != UC_ERR_OK)
      throw std::runtime_error(fmt::format("unicorn: map {}: {}", p->name(), uc_strerror(err)));
  }
}

// Instructions the engine gets wrong for an ARM920T, each hooked on its
// address in the code the engine translates, wherever that code came from
// (the image, a copy, a decompressor, a debugger's write). The engine
// reports every block it translates; one holding such an instruction not
// hooked yet is translated again once the hook is there.
//  - CP15 transfers (core/cp15.h): some are done here, the others change
//    what the board or the MMU looks at.
//  - Thumb's BL prefix without its BL suffix after it, which the engine
//    takes as undefined (on ARMv4T it sets LR and the next instruction
//    runs), and the BLX suffix (ARMv5), which the engine runs as a BLX but
//    is undefined on ARMv4T: a prefix-suffix pair of it jumped into ARM
//    state and ran erased flash.
bool Executor::watchInstructions(std::uint32_t address, std::uint32_t size, bool thumb) {
  bool added = false;
  const unsigned width = thumb ? 2 : 4;
  for (std::uint32_t at = address; at - address + width <= size; at += width) {
    bool watch;
    if (thumb) {
      const std::uint16_t h = thumbHalfword(at);
      watch = isBlxSuffix(h) || (isBlPrefix(h) && !isBlSuffix(thumbHalfword(at + 2)));
    } else {
      const std::optional<Cp15Transfer> t = Cp15::decode(fetch(at));
      watch = t && Cp15::handling(*t) != Cp15Handling::Engine;
    }
    if (!watch || instructionHooks_.count(at)) continue;
    uc_hook hook;
    uc_hook_add(cpu_.engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onWatchedInstruction), this, at, at);
    instructionHooks_[at] = hook;
    added = true;
  }
  return added;
}

void Executor::codeLoaded(const ElfImage&) {
  for (const auto& [at, hook] : instructionHooks_) uc_hook_del(cpu_.engine(), hook);
  instructionHooks_.clear();
  idleCache_.fill(0);
  poll_.codeChanged();
  interruptLoop_.codeChanged();
  dropAllCode();
}

// A host write lands at a physical address; with the MMU on, the virtual
// addresses of its translations are not known here, so all of them go.
void Executor::codeChanged(std::uint32_t address, std::size_t length) {
  idleCache_.fill(0);
  modeCache_.fill({});
  poll_.codeChanged();
  interruptLoop_.codeChanged();
  if (board_.mmu().enabled()) return dropAllCode();
  dropCode(address, address + length);
}

// Drops the translations of [begin, end). The blocks translated again are
// counted when they next run: they look new to the mode cache, and the
// others keep their entries (an event inside a block cuts one block).
void Executor::dropCode(std::uint32_t begin, std::uint64_t end) {
  uc_ctl_remove_cache(cpu_.engine(), begin, end);
  const std::uint32_t first = TranslationBudget::firstBlockReaching(begin);
  for (ModeEntry& entry : modeCache_)
    if (entry.address >= first && entry.address < end) entry = {};
}

// The same over every mapped range. An engine that has not run since its
// last flush holds no translations: loading the first image then costs no
// walk over 66 MiB of pages. With the MMU on, translations are made of
// virtual addresses that no walk over the memories would find: the whole
// buffer is flushed (this runs between runs only).
void Executor::dropAllCode() {
  if (engineRan_) {
    if (board_.mmu().enabled()) return flushTranslations();
    board_.memory().dropTranslations(cpu_.engine());
  }
  engineRan_ = false;
  modeCache_.fill({});
}

void Executor::afterReset() {
  idle_ = asleep_ = false;
  swiReturn_.reset();
  resetPending_.reset();
  lastException_.reset();
  stuckInException_ = false;
  watchHit_.reset();
  poll_.forget();
  interruptLoop_.forget();
  interruptRound_ = 0;
  blockInstructions_ = 0;
  controlChanged_ = true;
  sdramChanged_ = true;
  applySdramState();
  updateClock();
  requestService();
}

// ---------------------------------------------------------------------------
// Time

void Executor::advanceBoard(Time t) {
  Scheduler& s = board_.scheduler();
  if (s.nextDue() <= t) s.advanceTo(t);
  else if (t > s.now()) s.setNow(t);
}

Time Executor::now() {
  advanceBoard(time_.now());
  return board_.scheduler().now();
}

void Executor::skipTo(Time t) {
  time_.skipTo(t);
  advanceBoard(time_.now());
}

void Executor::advanceIdle(Time t) { skipTo(t); }

void Executor::updateClock() {
  if (controlChanged_) {
    cpu_.refreshControl();
    controlChanged_ = false;
    // The engine cannot trap unaligned accesses to memory, so they cannot abort.
    if ((cpu_.control() & kCp15AlignmentCheck) && !alignmentCheckReported_) {
      alignmentCheckReported_ = true;
      board_.diagnostics().unimplemented(
          "cpu", "alignment checking (CP15 c1 bit 1): unaligned accesses run as with the check off, none aborts");
    }
  }
  const std::uint64_t hz = board_.clocks().coreClock(cpu_.fastBus());
  if (hz == time_.clockHz()) return;
  time_.setClock(hz);
  sliceInstructions_ = std::max<std::uint64_t>(1, time_.instructionsIn(kSlice));
  requestService();  // the budget to the next event changed
}

void Executor::clockChanged() {
  advanceBoard(time_.now());
  updateClock();
}

void Executor::scheduleService() {
  // Events and limits fall on their exact instruction; the slice that keeps
  // pacing and stop requests prompt needs only the next block's start.
  Time next = board_.scheduler().nextDue();
  if (limits_) next = std::min(next, limits_->until);
  std::uint64_t exact = time_.boundaryAtOrAfter(next);
  if (limits_ && limits_->instructions != ~std::uint64_t{0})
    exact = std::min(exact, runStartRetired_ + limits_->instructions);
  exactAt_ = exact;
  std::uint64_t at = std::min(exact, time_.retired() + sliceInstructions_);
  // A request held back by the core's mask bits is taken as soon as the
  // guest clears them: look at them after every block.
  std::uint64_t masked = 0;
  if (requestWaits(true)) {
    masked = at;
    at = 0;
  }
  const bool urgent = resetPending_ || sdramChanged_ || stopRequested_ || poll_.provenLoop();
  // An observer of the mode needs a look at the mode after every block,
  // not a whole boundary: the blocks that end by then get only that.
  modeOnlyUntil_ = !urgent && modeObserver_ && masked == 0 ? at : 0;
  if (urgent || modeObserver_) at = masked = 0;
  maskedUntil_ = masked;
  serviceAt_ = at;
}

// ---------------------------------------------------------------------------
// Run loop

Stop Executor::run(const RunLimits& limits) {
  // Board time ends at kEndOfTime; a run without a time limit stops there.
  runLimits_ = limits;
  runLimits_.until = std::min(limits.until, kEndOfTime);
  limits_ = &runLimits_;
  runStartRetired_ = time_.retired();
  runStartPc_ = cpu_.pc();
  stop_.reset();
  paceStartNs_ = wallNanoseconds();
  paceStartTime_ = now();
  if (limits.breakpoint && !breakpoints_.count(*limits.breakpoint)) {
    runBreakpoint_ = *limits.breakpoint;
    addBreakpoint(*runBreakpoint_);
  }
  if (sdramChanged_) applySdramState();
  inRun_ = true;
  boundary(cpu_.pc(), false);
  while (!stop_) {
    const std::uint32_t pc = cpu_.pc() | ((cpu_.cpsr() & kCpsrThumb) ? 1 : 0);
    const std::uint64_t until = until_.value_or(kNoUntil);
    until_.reset();
    blockInstructions_ = 0;
    if (flushDue_) flushTranslations();
    engineRan_ = true;
    const uc_err err = uc_emu_start(cpu_.engine(), pc, until, 0, 0);
    interruptLoop_.breakRound();
    // A block cut short at `until` stays translated so; dropped, the full
    // block comes back instead of running as two blocks from then on.
    if (until != kNoUntil) {
      if (translations_.charge(static_cast<std::uint32_t>(until - (pc & ~1u)))) flushDue_ = true;  // the cut block
      dropCode(pc & ~1u, until);
    }
    if (dropAfterRun_) {
      const auto [begin, end] = *std::exchange(dropAfterRun_, std::nullopt);
      dropCode(begin, end);
    }
    if (err != UC_ERR_OK) {
      restart_.reset();
      handleEngineError(err);
      continue;
    }
    if (mmuAbort_) {
      restart_.reset();
      takeMmuAbort(*std::exchange(mmuAbort_, std::nullopt));
      continue;
    }
    if (undefinedTaken_) {
      restart_.reset();
      afterException(Exception::Undefined, *std::exchange(undefinedTaken_, std::nullopt));
      continue;
    }
    if (restart_) {
      const Restart r = *restart_;
      restart_.reset();
      cpu_.setPc(r.pc | ((cpu_.cpsr() & kCpsrThumb) ? 1 : 0));
      if (r.boundary && !stop_) boundary(r.pc, false);
      continue;
    }
    // The engine reached the end of a shortened block: a boundary inside a block.
    time_.retire(blockInstructions_);
    blockInstructions_ = 0;
    boundary(cpu_.pc(), false);
  }
  if (runBreakpoint_) {
    removeBreakpoint(*runBreakpoint_);
    runBreakpoint_.reset();
  }
  limits_ = nullptr;
  stopRequested_ = false;
  inRun_ = false;
  Stop result = *stop_;
  result.time = now();
  return result;
}

Stop Executor::step() {
  RunLimits limits;
  limits.instructions = 1;
  return run(limits);
}

void Executor::stop(StopReason reason, std::string message) {
  if (stop_) return;
  stop_ = Stop{reason, std::move(message), cpu_.pc(), time_.retired(), 0, std::nullopt};
}

void Executor::stopEngine(std::uint32_t pc, bool boundary) {
  blockInstructions_ = 0;  // the rest of the block does not run
  restart_ = Restart{pc, boundary};
  uc_emu_stop(cpu_.engine());
}

// A fetch that faults does so while the engine translates the block it
// starts: the block's room in the translation buffer is taken and never
// reported (nor given back). A prefetch abort taken again and again (a
// vector in erased flash that jumps where nothing is fitted) filled the
// buffer in half a second and crashed the engine.
void Executor::chargeFailedTranslation() {
  if (translations_.charge(0)) flushDue_ = true;
}

// Between runs only: the engine cannot flush its buffer safely in one.
void Executor::flushTranslations() {
  flushDue_ = false;
  uc_ctl_flush_tb(cpu_.engine());
  engineRan_ = false;
  translations_.flushed();
  modeCache_.fill({});  // each block's next run is a miss again, counted anew
}

void Executor::retireUpTo(std::uint32_t pc) {
  time_.retire(indexInBlock(pc));
  blockInstructions_ = 0;
}

unsigned Executor::learnMode(std::uint32_t address) {
  ModeEntry& e = modeCache_[(address >> 1) & (modeCache_.size() - 1)];
  e = {address, (cpu_.cpsr() & kCpsrThumb) ? 1u : 2u};
  return e.shift;
}

// The hot path: one add, one look-up, one compare, and no call: the rest is
// out of line, reached by tail calls, so the hook saves no registers.
void Executor::onBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  Executor& e = *static_cast<Executor*>(self);
  const auto a = static_cast<std::uint32_t>(address);
  e.time_.retire(e.blockInstructions_);
  const ModeEntry& mode = e.modeCache_[(a >> 1) & (e.modeCache_.size() - 1)];
  if (mode.address != a) [[unlikely]]
    return e.newBlock(a, size);
  const std::uint64_t n = size >> mode.shift;
  e.enterBlock(a, size, mode.shift);
  if (e.time_.retired() + n > e.serviceAt_ || n == 1) [[unlikely]]
    return e.lookAtBlock(a);
}

// A block first seen (or seen again after its entry was dropped). The
// engine reports the blocks it translates, all but the first of its life:
// that one's CP15 transfers are found here.
void Executor::newBlock(std::uint32_t address, std::uint32_t size) {
  enterBlock(address, size, learnMode(address));
  if (watchInstructions(address, size, blockShift_ == 1)) {
    dropAfterRun_ = {address, address + size};
    return stopEngine(address, false);  // the block runs translated again, with its hooks
  }
  lookAtBlock(address);
}

// The engine has translated a block and is about to run it (the block hook
// has not seen it yet). Its cost counts against the translation buffer;
// its CP15 transfers are hooked.
void Executor::onTranslated(uc_engine*, uc_tb* block, uc_tb*, void* self) {
  Executor& e = *static_cast<Executor*>(self);
  const auto address = static_cast<std::uint32_t>(block->pc);
  const bool full = e.translations_.charge(block->size);
  const bool thumb = e.cpu_.cpsr() & kCpsrThumb;  // the state the block was translated for
  const bool hooked = e.watchInstructions(address, block->size, thumb);
  if (hooked) e.dropAfterRun_ = {address, address + block->size};
  if (!full && !hooked) return;
  if (full) e.flushDue_ = true;
  if (e.restart_ || e.stop_) return;
  e.time_.retire(e.blockInstructions_);  // the block before it has run to its end
  e.stopEngine(address, false);
}

void Executor::lookAtBlock(std::uint32_t address) {
  const std::uint64_t end = time_.retired() + blockInstructions_;
  if (end <= modeOnlyUntil_ && !(blockInstructions_ == 1 && branchToSelf(address))) return noteMode();
  if (end > serviceAt_ || (blockInstructions_ == 1 && branchToSelf(address))) blockStarts(address);
}

void Executor::blockStarts(std::uint32_t address) {
  const bool spin = blockInstructions_ == 1 && branchToSelf(address);
  const bool onlyMasked = time_.retired() + blockInstructions_ <= maskedUntil_ && !requestWaits(false);
  if ((time_.retired() >= serviceAt_ && !onlyMasked) || spin) {
    boundary(address, true);
    if (restart_ || stop_) return;
  }
  const std::uint64_t retired = time_.retired();
  if (retired < exactAt_ && retired + blockInstructions_ > exactAt_) {
    // The next exact boundary lies inside this block: run again up to its
    // instruction. The engine runs Thumb's BL prefix and the halfword after
    // it as one instruction (a suffix or not) and never stops between them:
    // a boundary there comes after the pair, one instruction late (cut
    // there, the block ran to its end, was cut again, for ever).
    std::uint32_t at = address + static_cast<std::uint32_t>((exactAt_ - retired) << blockShift_);
    if (blockShift_ == 1 && isBlPrefix(thumbHalfword(at - 2))) at += 2;
    if (at - address < blockSize_) {
      until_ = at;
      return stopEngine(address, false);
    }
  }
  if (blockInstructions_ != 0) interruptLoop_.noteBlock(address, blockSize_, blockShift_ == 1, blockInstructions_);
}

void Executor::boundary(std::uint32_t pc, bool inBlockHook) {
  inBlockHook_ = inBlockHook;
  noteProgress();
  advanceBoard(time_.now());
  takeHostInput();
  if (resetPending_) {
    // A reset changes far more than the PC (memory protection, every
    // register): it is made outside the engine.
    if (inBlockHook) return stopEngine(pc, true);
    const ResetCause cause = *std::exchange(resetPending_, std::nullopt);
    board_.diagnostics().info("board", resetCauseName(cause));
    board_.reset(cause);
    return scheduleService();
  }
  if (controlChanged_) updateClock();  // clock changes come through clockChanged()
  if (sdramChanged_) applySdramState();
  noteMode();
  if (!engineFault_.empty()) stop(StopReason::Fault, std::exchange(engineFault_, {}));
  else if (stopRequested_) stop(StopReason::Interrupted);
  else if (breakpoints_.count(pc) && !(pc == runStartPc_ && time_.retired() == runStartRetired_))
    stop(StopReason::Breakpoint);
  else if (watchHit_) {
    stop(StopReason::Watchpoint);
    stop_->watch = std::exchange(watchHit_, std::nullopt);
  } else if (time_.retired() - runStartRetired_ >= limits_->instructions) stop(StopReason::InstructionLimit);
  else if (time_.now() >= limits_->until) stop(StopReason::TimeLimit, endOfTime());
  else if (swiReturn_) {
    if (inBlockHook) return stopEngine(pc, true);
    const std::uint32_t back = *std::exchange(swiReturn_, std::nullopt);
    if (!(swiHandler_ && swiHandler_(back, cpu_.cpsr() & kCpsrThumb))) enterException(Exception::Swi, back);
  } else if (!takeInterrupt(pc)) {
    waitWhileStuck(pc);
  } else if (interruptRound_) {
    waitWhileStuck(cpu_.pc());  // the handler's first instruction
  }
  // A wake-up from sleep: the reset is done outside the engine, before the block runs.
  if (resetPending_ && inBlockHook && !restart_ && !stop_) return stopEngine(pc, true);
  if (restart_) return;  // the boundary goes on outside the engine

  if (!stop_ && limits_->paced) waitForWallClock(time_.now());
  scheduleService();
  if (stop_) {
    stop_->pc = pc;  // (inside the block hook Unicorn's PC may still be that of an earlier block)
    if (inBlockHook) stopEngine(pc, false);
  }
}

// While the core is idle, asleep, in a branch to itself, in an exception
// that brings it back where it was, or in a loop proven to poll a register
// that only an event can change, nothing it does changes anything until
// the next event: time jumps there. A core that spins still executes: its
// instructions are counted, so a run's instruction limit lands on one of them.
void Executor::waitWhileStuck(std::uint32_t pc) {
  const bool polling = skipPolls_ && poll_.provenLoop() == pc && pollStillHolds();
  // A proven interrupt round (the core has just entered it) repeats in
  // whole rounds: time jumps by rounds to just before the next event or
  // limit, and the engine runs the rest to its exact instruction.
  const std::uint64_t round = std::exchange(interruptRound_, 0);
  const bool spinning = round || branchToSelf(pc) || (stuckInException_ && pc == lastExceptionPc_);
  stuckInException_ = false;
  const InterruptController& intc = board_.intc();
  const std::uint64_t limit = limits_->instructions == ~std::uint64_t{0}
                                  ? ~std::uint64_t{0}
                                  : runStartRetired_ + limits_->instructions;
  for (;;) {
    if (idle_ && intc.wakeRequest()) idle_ = false;  // any request ends idle, masked or not
    if (takeInterrupt(pc)) return;
    if (!idle_ && !asleep_ && !polling && !spinning) return;
    const bool executing = spinning && !idle_ && !asleep_;
    // A halted core leaves its transmitters running: the frames on the
    // wire and those queued behind them go out before the run ends.
    if (limits_->exitOnHalt && ((spinning && !round) || asleep_) && haltedForGood() && (asleep_ || !transmitting())) {
      return stop(StopReason::Halted, fmt::format("the core stopped for good at {} in {} mode",
                                                  board_.describe(pc), modeName(cpu_.mode())));
    }
    Time next = std::min(board_.scheduler().nextDue(), limits_->until);
    if (executing && limit != ~std::uint64_t{0}) next = std::min(next, time_.at(limit));
    if (next == kNever) {
      const bool hostMayType = hostOpen_ && hostOpen_();
      if (!limits_->paced && !hostMayType)
        return stop(StopReason::Halted,
                    fmt::format("the core waits at {} for an event that can never come", board_.describe(pc)));
      next = time_.now() + kSlice;
      if (!limits_->paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // waiting for the host
    }
    if (limits_->paced && !waitForWallClock(next)) {
      // Stopped or given input while waiting: board time has gone on with the wall clock.
      const Time waited =
          static_cast<Time>(std::max<std::int64_t>(0, wallNanoseconds() - paceStartNs_)) * kNanosecond;
      next = std::max(time_.now(), std::min(next, paceStartTime_ + waited));
      if (stopRequested_) stop(StopReason::Interrupted);
    }
    if (round) {
      const std::uint64_t to = std::min(time_.boundaryAtOrAfter(next), limit);
      const std::uint64_t room = to > time_.retired() ? to - time_.retired() - 1 : 0;
      const std::uint64_t skipped = room / round * round;
      time_.retire(skipped);
      repeated_ += skipped;
      interruptLoop_.roundsSkipped(skipped);
      advanceBoard(time_.now());
      return takeHostInput();
    }
    if (executing) {
      const std::uint64_t spun = std::min(time_.boundaryAtOrAfter(next), limit) - time_.retired();
      time_.retire(spun);
      repeated_ += spun;
    } else {
      time_.skipTo(next);
    }
    advanceBoard(time_.now());
    noteProgress();
    takeHostInput();
    if (stop_ || resetPending_ || sdramChanged_ || stopRequested_) return;  // the next boundary applies them
    if (time_.retired() >= limit) return stop(StopReason::InstructionLimit);
    if (time_.now() >= limits_->until) return stop(StopReason::TimeLimit, endOfTime());
    if (polling) {
      poll_.forget();  // let the loop read its register again
      return;
    }
  }
}

bool Executor::transmitting() {
  for (int n = 0; n < Uart::kChannels; ++n)
    if (board_.uart(n).sending()) return true;
  return false;
}

bool Executor::pollStillHolds() {
  std::uint32_t value = 0;
  const bool holds = board_.debugRead(poll_.polledAddress(), &value, poll_.polledWidth()) && value == poll_.polledValue();
  if (!holds) poll_.forget();
  return holds;
}

bool Executor::takeInterrupt(std::uint32_t pc) {
  const InterruptController& intc = board_.intc();
  if (idle_ || asleep_ || !(intc.irqLine() || intc.fiqLine())) return false;
  const std::uint32_t cpsr = cpu_.cpsr();
  Exception e;
  if (intc.fiqLine() && !(cpsr & kCpsrF)) e = Exception::Fiq;
  else if (intc.irqLine() && !(cpsr & kCpsrI)) e = Exception::Irq;
  else return false;
  // An IRQ entry may repeat the last one exactly (a request never cleared,
  // a handler that changes nothing): seen and unobserved, its rounds can be skipped.
  const bool proving = e == Exception::Irq && skipPolls_ && unobserved() && ((cpsr & kCpsrF) || !intc.intmod());
  const bool entryNeeded = proving && interruptLoop_.wantsEntry();
  if (!proving) interruptLoop_.breakRound();
  else if (!entryNeeded) interruptLoop_.skipEntry();
  CoreRegisters interrupted{};
  if (entryNeeded) interrupted = coreRegisters();
  // Inside the block hook the entry is a jump the engine takes at once (an
  // interrupt storm would otherwise restart the engine for every entry);
  // the block the hook announced does not run.
  enterException(e, pc + 4);  // LR: the next instruction to run, plus 4
  if (inBlockHook_) blockInstructions_ = 0;
  if (entryNeeded)
    interruptRound_ = interruptLoop_.noteEntry(pc, interrupted, cpu_.reg(13), time_.retired()).value_or(0);
  return true;
}

// A request waits with its mask bit (CPSR I or F) set, or with it clear.
bool Executor::requestWaits(bool masked) {
  const InterruptController& intc = board_.intc();
  if (!intc.irqLine() && !intc.fiqLine()) return false;
  const std::uint32_t cpsr = cpu_.cpsr();
  return (intc.irqLine() && ((cpsr & kCpsrI) != 0) == masked) || (intc.fiqLine() && ((cpsr & kCpsrF) != 0) == masked);
}

// What a time limit says when it is the end of board time itself.
std::string Executor::endOfTime() const {
  if (limits_->until < kEndOfTime) return {};
  return fmt::format("board time ends at {:.0f} s (about {:.0f} days): 64-bit picoseconds go no further",
                     toSeconds(kEndOfTime), toSeconds(kEndOfTime) / 86400);
}

// Nothing watches the core instruction by instruction or mode by mode.
bool Executor::unobserved() const {
  return breakpoints_.empty() && watchpoints_.empty() && !instructionObserver_ && !modeObserver_;
}

void Executor::enterException(Exception e, std::uint32_t returnLink) {
  if (controlChanged_) updateClock();  // the vector base of a c1 written in this block
  if (e != Exception::Irq) interruptLoop_.noteOtherWork();
  cpu_.enterException(e, returnLink);
  poll_.forget();
  noteMode();
}

bool Executor::haltedForGood() const {
  if ((board_.watchdog().wtcon() & 0x21) == 0x21) return false;  // a running watchdog with its reset on ends this
  if (asleep_) return !board_.sleep().canWake();
  const std::uint32_t cpsr = cpu_.cpsr();
  const bool fiqPossible = !(cpsr & kCpsrF) && board_.intc().intmod() != 0;
  return (cpsr & kCpsrI) && !fiqPossible;
}

bool Executor::branchToSelf(std::uint32_t pc) {
  std::uint64_t& entry = idleCache_[(pc >> 1) & (idleCache_.size() - 1)];
  if ((entry >> 2) != pc || !(entry & 2)) {
    const std::uint32_t word = fetch(pc);
    const bool self = (cpu_.cpsr() & kCpsrThumb) ? (word & 0xFFFF) == kThumbBranchToSelf : word == kBranchToSelf;
    entry = static_cast<std::uint64_t>(pc) << 2 | 2 | (self ? 1 : 0);
  }
  return entry & 1;
}

void Executor::setHostInput(std::function<void()> take, std::function<bool()> open) {
  hostTake_ = std::move(take);
  hostOpen_ = std::move(open);
}

void Executor::takeHostInput() {
  if (hostInputArrived_.exchange(false) && hostTake_) hostTake_();
}

// False when a stop request or host input cut the wait short.
// The run's pace starts at the board's time, which the core's own count can
// trail by the rest of a block (a run stopped at a breakpoint after the PLL
// change): an instant before the start is due at once, not 2^64 ps away.
bool Executor::waitForWallClock(Time t) {
  if (t <= paceStartTime_) return true;
  const HostWait waiting;
  while (!stopRequested_ && !hostInputArrived_) {
    const std::int64_t target = paceStartNs_ + static_cast<std::int64_t>((t - paceStartTime_) / kNanosecond);
    const std::int64_t ahead = target - wallNanoseconds();
    if (ahead <= 0) return true;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(ahead, 50'000'000)));
  }
  return false;
}

std::string Executor::whereNow() const {
  const std::uint32_t pc = cpu_.pc();
  return fmt::format("the core at {} ({} mode, {}), the block last entered at {}", board_.describe(pc),
                     modeName(cpu_.mode()), (cpu_.cpsr() & kCpsrThumb) ? "Thumb" : "ARM", board_.describe(blockAddress_));
}

void Executor::noteMode() {
  if (modeObserver_ && cpu_.mode() != lastMode_) modeObserver_(time_.now(), lastMode_ = cpu_.mode());
}

void Executor::setModeObserver(std::function<void(Time, Mode)> observer) {
  modeObserver_ = std::move(observer);
  lastMode_ = cpu_.mode();
  if (modeObserver_) modeObserver_(board_.scheduler().now(), lastMode_);
}

void Executor::noteIrqLine(bool up) {
  requestService();
  if (irqObserver_ && up != irqLine_) irqObserver_(board_.scheduler().now(), up);
  irqLine_ = up;
}

// ---------------------------------------------------------------------------
// Power, reset and memory state from the devices

void Executor::enterIdle() {
  idle_ = true;
  requestService();
}

// The core is powered down until a wake-up source resets the chip (core/sleep_control.h).
void Executor::enterSleep() {
  asleep_ = true;
  requestService();
}

void Executor::requestReset(ResetCause cause) {
  resetPending_ = cause;
  requestService();
}

// At once, so the next access of the same block sees it; but code that runs
// from SDRAM itself would have Unicorn run the access again after a
// protection change under its feet: there it waits for the next block.
void Executor::sdramChanged() {
  if (!Memory::inSdram(blockAddress_)) return applySdramState();
  sdramChanged_ = true;
  requestService();
}

void Executor::applySdramState() {
  sdramChanged_ = false;
  const MemoryController& memctl = board_.memctl();
  Memory::SdramAccess want = Memory::SdramAccess::None;
  if (memctl.sdramReady()) {
    if (!memctl.selfRefresh()) want = Memory::SdramAccess::All;
    else if (cpu_.control() & kCp15ICache) want = Memory::SdramAccess::FetchOnly;  // fetches hit the I-cache
  }
  board_.memory().setSdramAccess(cpu_.engine(), want);
}

// ---------------------------------------------------------------------------
// Exceptions the engine raises

void Executor::handleEngineError(uc_err err) {
  const bool thumb = cpu_.cpsr() & kCpsrThumb;
  const std::uint32_t width = thumb ? 2 : 4;
  const bool mmu = board_.mmu().enabled();
  std::optional<Exception> taken;
  std::uint32_t pc = 0;
  switch (err) {
    case UC_ERR_INSN_INVALID: {
      pc = cpu_.pc();  // Unicorn leaves the PC on the instruction
      retireUpTo(pc);
      time_.retire(1);  // the undefined instruction went through the pipeline
      undefinedInstruction(pc, thumb ? thumbHalfword(pc) : fetch(pc), width);
      taken = Exception::Undefined;
      break;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT: {
      pc = cpu_.pc();  // the address that could not be fetched
      time_.retire(blockInstructions_ + 1);
      blockInstructions_ = 0;
      chargeFailedTranslation();
      board_.busFaults().reportPrefetchAbort(pc);
      const Translation t = board_.mmu().translate(pc, AccessKind::Fetch, true);
      board_.cp15().prefetchAbort(externalAbort(t));
      enterException(Exception::PrefetchAbort, pc + 4);
      taken = Exception::PrefetchAbort;
      break;
    }
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
      const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
      // With the MMU on, the address noted is physical.
      const auto toBus = [this](std::uint32_t a) { return board_.mmu().physical(a).value_or(~0u); };
      const DataAbort abort = board_.busFaults().dataAbort(
          write, blockAddress_, blockSize_, [this](std::uint32_t a) { return fetch(a); },
          [this](int n) { return cpu_.reg(n); }, cpu_.cpsr(),
          mmu ? std::function<std::uint32_t(std::uint32_t)>(toBus) : nullptr);
      pc = abort.pc;
      retireUpTo(pc);
      if (abort.flashWrite) {
        cpu_.setPc(pc);
        stop(StopReason::Fault, fmt::format("write to NOR flash: {}", abort.access));
        return;
      }
      time_.retire(1);
      const std::uint32_t address = mmu ? busFaultAddress(pc) : board_.busFaults().address();
      board_.cp15().dataAbort(externalAbort(board_.mmu().translate(address, AccessKind::Read, true)), address);
      enterException(Exception::DataAbort, pc + 8);
      taken = Exception::DataAbort;
      break;
    }
    default:
      stop(StopReason::Fault,
           fmt::format("the core stopped at {}: {}", board_.describe(cpu_.pc()), uc_strerror(err)));
      return;
  }
  afterException(taken, pc);
}

void Executor::undefinedInstruction(std::uint32_t pc, std::uint32_t word, std::uint32_t width) {
  UndefinedReport& last = lastUndefined_;
  const Mode mode = cpu_.mode();
  if (last.text.empty() || last.pc != pc || last.word != word || last.width != width || last.mode != mode)
    last = {pc, word, width, mode, fmt::format("undefined instruction {:#0{}x} at {} in {} mode", word, width * 2 + 2,
                                        board_.describe(pc), modeName(mode))};
  board_.diagnostics().guestError("cpu", last.text);
  enterException(Exception::Undefined, pc + width);
}

void Executor::afterException(std::optional<Exception> taken, std::uint32_t pc) {
  // An exception that brings the core back to where it was, with every
  // register as it was, repeats for ever: the core is stuck, like a branch to itself.
  const CoreRegisters after = coreRegisters();
  stuckInException_ = lastException_ && *lastException_ == after && lastExceptionPc_ == cpu_.pc() && pc == cpu_.pc();
  lastException_ = after;
  lastExceptionPc_ = cpu_.pc();
  if (faultObserver_ && taken) faultObserver_(*taken);
  boundary(cpu_.pc(), false);
}

// A translation, domain or permission fault is the operating system's
// business (demand paging, copy on write): it is taken with its status
// and address, without a diagnostic or a register dump.
void Executor::takeMmuAbort(const MmuAbort& abort) {
  Mmu& mmu = board_.mmu();
  Cp15& cp15 = board_.cp15();
  const bool privileged = cpu_.mode() != Mode::User;
  if (abort.prefetch) {
    const Translation t = mmu.translate(abort.pc, AccessKind::Fetch, privileged);
    cp15.prefetchAbort(t.ok ? std::uint32_t{kFaultTranslationSection} : t.fsr());
    if (t.ok) board_.diagnostics().unimplemented("cpu", fmt::format("a prefetch abort at {:#010x} that the tables "
                                                                    "do not explain", abort.pc));
    enterException(Exception::PrefetchAbort, abort.pc + 4);
  } else {
    const auto fault = dataFault(abort.pc);
    if (fault) {
      cp15.dataAbort(fault->first, fault->second);
    } else {
      cp15.dataAbort(kFaultTranslationSection, 0);
      board_.diagnostics().unimplemented(
          "cpu", fmt::format("a data abort at {} that the tables do not explain", board_.describe(abort.pc)));
    }
    enterException(Exception::DataAbort, abort.pc + 8);
  }
  afterException(std::nullopt, abort.pc);
}

// The data accesses of the instruction at `pc`, in the order the core
// makes them (an LDM's words from the lowest).
std::optional<Executor::DataAccess> Executor::dataAccess(std::uint32_t pc) {
  const auto reg = [this](int n) { return cpu_.reg(n); };
  const std::uint32_t cpsr = cpu_.cpsr();
  if (cpsr & kCpsrThumb) {
    const auto a = decodeThumbAccess(thumbHalfword(pc), pc, reg);
    if (!a) return std::nullopt;
    return DataAccess{a->address, a->multiple ? a->length / 4 : 1, a->load, false, false};
  }
  const std::uint32_t insn = fetch(pc);
  const auto a = decodeAccess(insn, pc, reg, cpsr);
  if (!a) return std::nullopt;
  const bool multiple = (insn & 0x0E000000) == 0x08000000;
  const bool single = (insn & 0x0C000000) == 0x04000000;
  return DataAccess{multiple ? a->first : a->address, multiple ? a->length / 4 : 1, (insn >> 20 & 1) != 0,
                    (insn & 0x0FB00FF0) == 0x01000090,
                    single && (insn & 0x01200000) == 0x00200000};  // post-indexed with W: LDRT/STRT
}

// The virtual address of the access of the instruction at `pc` that found
// nothing at the physical address the bus noted.
std::uint32_t Executor::busFaultAddress(std::uint32_t pc) {
  const std::uint32_t bad = board_.busFaults().address();
  const auto access = dataAccess(pc);
  if (!access) return bad;
  Mmu& mmu = board_.mmu();
  for (std::uint32_t i = 0; i < access->count; ++i) {
    const auto physical = mmu.physical(access->at(i));
    if (physical && (*physical & ~3u) == (bad & ~3u)) return mmu.modified(access->at(i));
  }
  return mmu.modified(access->address);
}

// The accesses of the instruction in order (a swap's read before its
// write); the first the MMU refuses is the one the core reports. LDRT and
// STRT check User permissions.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Executor::dataFault(std::uint32_t pc) {
  const auto access = dataAccess(pc);
  if (!access) return std::nullopt;
  Mmu& mmu = board_.mmu();
  const bool privileged = cpu_.mode() != Mode::User && !access->user;
  for (std::uint32_t i = 0; i < access->count; ++i) {
    for (const AccessKind kind : {access->load || access->swap ? AccessKind::Read : AccessKind::Write, AccessKind::Write}) {
      const Translation t = mmu.translate(access->at(i), kind, privileged);
      if (!t.ok) return std::pair{t.fsr(), mmu.modified(access->at(i))};
      if (!access->swap) break;
    }
  }
  return std::nullopt;
}

// The engine's exceptions 2 (SWI: the PC is already past it), 3 and 4
// (prefetch and data aborts its MMU raised: the PC is on the instruction,
// or the address it could not fetch). The engine would go on at that PC
// and fault again for ever, so an abort stops it and is taken outside.
void Executor::onSoftwareInterrupt(uc_engine* uc, std::uint32_t intno, void* self) {
  Executor& e = *static_cast<Executor*>(self);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  switch (intno) {
    case 2:
      e.swiReturn_ = pc;
      e.requestService();
      return;
    case 3:  // a fetch fault comes at a block's start: the block before it has run
      e.time_.retire(e.blockInstructions_ + 1);
      e.blockInstructions_ = 0;
      e.chargeFailedTranslation();
      break;
    case 4:
      e.retireUpTo(pc);
      e.time_.retire(1);
      break;
    default:
      e.engineFault_ = fmt::format("the core raised exception {} at {}, which the board does not model", intno,
                                   e.board_.describe(pc));
      return e.stopEngine(pc, true);
  }
  e.mmuAbort_ = MmuAbort{intno == 3, pc};
  e.stopEngine(pc, false);
}

bool Executor::onBadAccess(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) {
  // Remember the access; returning false makes Unicorn stop with an error,
  // which handleEngineError turns into the abort.
  static_cast<Executor*>(self)->board_.busFaults().noteBadAccess(static_cast<std::uint32_t>(address), size);
  return false;
}

void Executor::onWatchedInstruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  Executor& e = *static_cast<Executor*>(self);
  if (e.restart_ || e.stop_) return;
  const auto pc = static_cast<std::uint32_t>(address);
  if (e.cpu_.cpsr() & kCpsrThumb) e.thumbBranchLink(pc);
  else e.coprocessorTransfer(pc);
}

// ARMv4T's BL is two instructions: the prefix sets LR to PC + 4 + its
// offset << 12, the suffix branches. A prefix runs on its own; a BLX suffix
// (H = 01) is undefined.
void Executor::thumbBranchLink(std::uint32_t pc) {
  const std::uint16_t h = thumbHalfword(pc);
  std::uint32_t at = pc;
  if (isBlPrefix(h)) {
    const auto offset = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(h) << 21) >> 9);
    cpu_.setReg(14, pc + 4 + offset);
    retireUpTo(pc);
    time_.retire(1);
    at = pc + 2;
    if (!isBlxSuffix(thumbHalfword(at))) return stopEngine(at, true);  // on to the next instruction
  } else if (!isBlxSuffix(h)) {
    return;  // (rewritten code: its translation is dropped)
  } else {
    retireUpTo(pc);
  }
  time_.retire(1);
  undefinedInstruction(at, thumbHalfword(at), 2);
  stopEngine(cpu_.pc(), true);
  undefinedTaken_ = at;
}

void Executor::coprocessorTransfer(std::uint32_t pc) {
  const std::uint32_t insn = fetch(pc);
  const std::optional<Cp15Transfer> t = Cp15::decode(insn);
  if (!t || !conditionPasses(insn, cpu_.cpsr())) return;  // (rewritten code: its translation is dropped)
  switch (Cp15::handling(*t)) {
    case Cp15Handling::Engine: return;
    case Cp15Handling::Control:
      controlChanged_ = true;  // re-read c1 (bus mode, vectors, caches, MMU) once it is written
      sdramChanged_ = true;    // the I-cache bit decides what SDRAM in self refresh serves
      board_.mmu().flush();
      return requestService();
    case Cp15Handling::Mmu: return board_.mmu().flush();
    case Cp15Handling::Wait:
      retireUpTo(pc);
      time_.retire(1);  // the wait-for-interrupt itself; the core then idles after it
      idle_ = true;
      return stopEngine(pc + 4, true);
    case Cp15Handling::Code:
      // Code the guest wrote runs once the instruction cache is
      // invalidated, as on the core. The engine's own detection of
      // rewritten code misses some writes: Linux's decompressor writes the
      // kernel over its own first blocks (with the MMU and caches on), and
      // the kernel then ran the decompressor's old translations (a small
      // program that rewrites a translated block, with the MMU on or off,
      // is seen; the cause inside the engine was not found). So the
      // translations go too: a line's by its address, else all.
      retireUpTo(pc);
      time_.retire(1);
      if (t->crm == 5 && t->opc2 == 1) {
        const std::uint32_t line = cpu_.reg(static_cast<int>(t->rd)) & ~31u;
        dropAfterRun_ = {line, line + 32};
      } else {
        flushDue_ = true;
      }
      return stopEngine(pc + 4, false);
    case Cp15Handling::Here: break;
  }
  // Done here; the engine goes on past the instruction once it has stopped
  // (a jump inside the engine could leave a run's end inside the block behind).
  Cp15& cp15 = board_.cp15();
  if (t->read) {
    const std::uint32_t value = cp15.read(*t);
    if (t->rd == 15) cpu_.setCpsr((cpu_.cpsr() & 0x0FFFFFFF) | (value & 0xF0000000));  // MRC to r15 sets the flags
    else cpu_.setReg(static_cast<int>(t->rd), value);
  } else {
    cp15.write(*t, t->rd == 15 ? pc + 8 : cpu_.reg(static_cast<int>(t->rd)));
  }
  retireUpTo(pc);
  time_.retire(1);
  stopEngine(pc + 4, true);
}

// ---------------------------------------------------------------------------
// Breakpoints, watchpoints, observers

void Executor::addBreakpoint(std::uint32_t address) {
  if (breakpoints_.count(address)) return;
  uc_hook hook;
  uc_hook_add(cpu_.engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onBreakpoint), this, address, address);
  breakpoints_[address] = hook;
  dropBreakpointCode(address);
}

void Executor::removeBreakpoint(std::uint32_t address) {
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return;
  uc_hook_del(cpu_.engine(), it->second);
  breakpoints_.erase(it);
  dropBreakpointCode(address);
}

// The hook fires only in code translated after it was added (or removed).
// With the MMU on, the virtual address may have been translated under
// another mapping (another process) that a drop by address would miss: the
// whole buffer is flushed before the next run.
void Executor::dropBreakpointCode(std::uint32_t address) {
  if (board_.mmu().enabled()) {
    flushDue_ = true;
    return;
  }
  dropCode(address, std::uint64_t{address} + 4);
}

void Executor::onBreakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  Executor& e = *static_cast<Executor*>(self);
  const auto pc = static_cast<std::uint32_t>(address);
  if (e.restart_ || e.stop_) return;
  const std::uint64_t at = e.time_.retired() + e.indexInBlock(pc);
  if (pc == e.runStartPc_ && at == e.runStartRetired_) return;  // a run leaves the breakpoint it starts on
  e.retireUpTo(pc);
  e.advanceBoard(e.time_.now());
  e.stop(StopReason::Breakpoint);
  e.stop_->pc = pc;
  e.stopEngine(pc, false);
}

void Executor::addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return;
  Watchpoint w{address, length, kind, 0};
  const bool mmio = std::any_of(regions_.begin(), regions_.end(), [&](const MmioRegion& r) {
    return overlaps(address, length, r.device->base(), 0x1000);
  });
  watchingMmio_ = watchingMmio_ || mmio;
  int types = 0;
  if (kind != WatchKind::Write) types |= UC_HOOK_MEM_READ;
  if (kind != WatchKind::Read) types |= UC_HOOK_MEM_WRITE;
  uc_hook_add(cpu_.engine(), &w.hook, types, reinterpret_cast<void*>(onWatchedAccess), this, address,
              address + length - 1);
  watchpoints_.push_back(w);
  setExactMode();
}

void Executor::removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == watchpoints_.end()) return;
  uc_hook_del(cpu_.engine(), it->hook);
  watchpoints_.erase(it);
  watchingMmio_ = std::any_of(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return std::any_of(regions_.begin(), regions_.end(),
                       [&](const MmioRegion& r) { return overlaps(w.address, w.length, r.device->base(), 0x1000); });
  });
  setExactMode();
}

void Executor::setInstructionObserver(std::function<void(std::uint32_t, Time)> observer) {
  instructionObserver_ = std::move(observer);
  setExactMode();
}

// Watchpoints and instruction observers need a look before every
// instruction: a hook on all code while any is set, none otherwise.
void Executor::setExactMode() {
  const bool want = !watchpoints_.empty() || instructionObserver_;
  if (want == everyInstruction_.has_value()) return;
  if (want) {
    uc_hook hook;
    uc_hook_add(cpu_.engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onInstruction), this, 1, 0);
    everyInstruction_ = hook;
  } else {
    uc_hook_del(cpu_.engine(), *everyInstruction_);
    everyInstruction_.reset();
  }
  dropAllCode();
}

void Executor::onInstruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  Executor& e = *static_cast<Executor*>(self);
  if (e.restart_ || e.stop_) return;
  const auto pc = static_cast<std::uint32_t>(address);
  if (e.watchHit_) {
    // The instruction that touched the watched range has completed.
    e.retireUpTo(pc);
    e.advanceBoard(e.time_.now());
    e.stop(StopReason::Watchpoint);
    e.stop_->pc = pc;
    e.stop_->watch = std::exchange(e.watchHit_, std::nullopt);
    return e.stopEngine(pc, false);
  }
  if (e.instructionObserver_) e.instructionObserver_(pc, e.time_.at(e.time_.retired() + e.indexInBlock(pc)));
}

void Executor::onWatchedAccess(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                               void* self) {
  Executor& e = *static_cast<Executor*>(self);
  e.checkWatch(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE, e.cpu_.pc());
}

void Executor::checkWatch(std::uint32_t address, unsigned size, bool write, std::uint32_t pc) {
  if (watchHit_) return;  // the first access of the instruction is the one reported
  for (const Watchpoint& w : watchpoints_) {
    const bool kindMatches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
    if (kindMatches && overlaps(address, size, w.address, w.length)) {
      watchHit_ = WatchHit{address, size, write, pc};
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Peripheral accesses

// Inside an MMIO callback the registers are those just before the accessing
// instruction; the PC is exact only while a hook covers every instruction.
std::uint32_t Executor::accessingInstruction(std::uint32_t address) {
  if (everyInstruction_) return cpu_.pc();
  if (blockShift_ != 2) return blockAddress_;
  // With the MMU on the instructions give virtual addresses, the bus a physical one.
  const auto toBus = [this](std::uint32_t a) { return board_.mmu().physical(a).value_or(~0u); };
  return accessSites_.find(
      time_.retired(), blockAddress_, blockSize_, address, [this](std::uint32_t a) { return fetch(a); },
      [this](int n) { return cpu_.reg(n); }, [this] { return cpu_.cpsr(); },
      board_.mmu().enabled() ? std::function<std::uint32_t(std::uint32_t)>(toBus) : nullptr);
}

// An access at its own instruction's instant: what is due by then fires first.
Executor::Access Executor::accessAt(void* region, std::uint64_t offset) {
  const MmioRegion& r = *static_cast<MmioRegion*>(region);
  Access a{*r.device, static_cast<std::uint32_t>(offset), 0, 0, 0};
  a.address = a.device.base() + a.offset;
  a.pc = accessingInstruction(a.address);
  a.instant = time_.at(time_.retired() + indexInBlock(a.pc));
  advanceBoard(a.instant);
  interruptLoop_.noteOtherWork();
  return a;
}

// The register is looked up only for a log that records.
void Executor::logAccess(const Access& a, std::uint32_t value, unsigned size, bool write) {
  AccessLog& log = board_.accessLog();
  if (!log.active()) return;
  const RegisterSpec* reg = a.device.findRegister(a.offset);
  log.add({a.instant, a.pc, a.address, value, static_cast<std::uint8_t>(size), write, reg ? reg->name : nullptr});
}

std::uint64_t Executor::onMmioRead(uc_engine*, std::uint64_t offset, unsigned size, void* region) {
  Executor& e = *static_cast<MmioRegion*>(region)->executor;
  const Access a = e.accessAt(region, offset);
  std::uint32_t value;
  if (e.splitLoadPart(a.pc, a.address, size, value)) return value;  // no bus access of its own
  value = a.device.read(a.offset, size);
  e.noteLoad(a.pc, a.address, size, value);
  if (e.watchingMmio_) e.checkWatch(a.address, size, false, a.pc);
  const RegisterSpec* reg = a.device.findRegister(a.offset);
  e.logAccess(a, value, size, false);
  if (e.skipPolls_ && e.blockShift_ == 2) {
    const bool wasProven = e.poll_.provenLoop().has_value();
    e.poll_.noteRead(a.pc, a.address, size, value, !reg || reg->variesWithTime, [&e] { return e.coreRegisters(); });
    if (!wasProven && e.poll_.provenLoop()) e.requestService();
  }
  return value;
}

void Executor::onMmioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region) {
  Executor& e = *static_cast<MmioRegion*>(region)->executor;
  Access a = e.accessAt(region, offset);
  if (size == 1 && e.blockShift_ == 2) {
    if (!e.alignStore(a.pc, a.address, size, value)) return;
    a.offset = a.address - a.device.base();
  }
  if (e.watchingMmio_) e.checkWatch(a.address, size, true, a.pc);
  e.logAccess(a, static_cast<std::uint32_t>(value), size, true);
  e.poll_.noteOtherAccess();
  a.device.write(a.offset, size, static_cast<std::uint32_t>(value));
}

// Unaligned accesses to peripherals, as the ARM920T makes them: a word load
// reads the aligned word and rotates it so the addressed byte comes first; a
// halfword load at an odd address reads the aligned halfword (bit 0 ignored,
// as the ARM9 cores do; the architecture leaves it unpredictable); stores
// write the aligned word or halfword, unrotated. The engine splits such an
// access into the aligned units it spans and combines two loads as
// (first >> 8k) | (second << (width - 8k)) for a misalignment of k bytes,
// and a store into byte writes: the parts are shaped here so that the
// device sees the one access the core makes and the register gets the
// ARMv4 value. Aligned accesses pay one comparison.
bool Executor::splitLoadPart(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value) {
  if (!split_ || split_->pass != time_.retired() || split_->pc != pc || split_->next != address) return false;
  const std::uint32_t insn = fetch(pc);
  const bool single = (insn & 0x0C500000) == 0x04100000 || (insn & 0x0E100090) == 0x00100090;  // LDR, LDRH/LDRSH
  if (!single || split_->remaining != 0 || size != split_->size) return false;  // an LDM reads the next word itself
  // Two aligned loads of neighbouring registers by one block (SUBSRCPND,
  // then INTSUBMSK) are two bus accesses even when both are taken for one
  // instruction (an access no instruction of the block explains): the
  // second is a part only when the LDR's own address is not word-aligned.
  if (size == 4) {
    const auto access = decodeAccess(insn, pc, [this](int n) { return cpu_.reg(n); }, cpu_.cpsr());
    if (!access || (access->address & 3) == 0) return false;
  }
  value = split_->value;
  split_.reset();
  return true;
}

void Executor::noteLoad(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value) {
  split_.reset();
  if (blockShift_ != 2) return;
  if (size == 4) {
    // Maybe the first part of a split word load: the second part, at the
    // next word, returns the same word, which rotates it (splitLoadPart).
    split_ = SplitAccess{time_.retired(), pc, address + 4, value, 4, 0};
    return;
  }
  if (size != 2) return;
  const std::uint32_t insn = fetch(pc);
  if ((insn & 0x0E100090) != 0x00100090 || (insn & 0x60) == 0) return;  // not a halfword load
  const auto access = decodeAccess(insn, pc, [this](int n) { return cpu_.reg(n); }, cpu_.cpsr());
  if (!access || access->length <= 2) return;  // aligned
  // Odd: the aligned halfword, shifted so the combination gives it back.
  split_ = SplitAccess{time_.retired(), pc, address + 2, value >> 8, 2, 0};
  value = (value << 8) & 0xFFFF;
}

// A byte write from a word or halfword store is a part of an unaligned
// store: the first part writes the aligned unit with the whole register,
// the others are dropped. False when this part is not to be written.
bool Executor::alignStore(std::uint32_t pc, std::uint32_t& address, unsigned& size, std::uint64_t& value) {
  if (split_ && split_->pass == time_.retired() && split_->pc == pc && split_->next == address &&
      split_->remaining > 0) {
    ++split_->next;
    if (--split_->remaining == 0) split_.reset();
    return false;
  }
  const std::uint32_t insn = fetch(pc);
  const bool word = (insn & 0x0C500000) == 0x04000000 && (insn & 0x02000010) != 0x02000010;  // STR
  const bool half = (insn & 0x0E1000F0) == 0x000000B0;                                       // STRH
  if (!word && !half) return true;
  const unsigned width = word ? 4 : 2;
  const unsigned rt = insn >> 12 & 0xF;
  split_ = SplitAccess{time_.retired(), pc, address + 1, 0, width, width - 1};
  address &= ~(width - 1);
  size = width;
  value = rt == 15 ? pc + 12 : cpu_.reg(static_cast<int>(rt));
  if (half) value &= 0xFFFF;
  return true;
}

CoreRegisters Executor::coreRegisters() const {
  CoreRegisters regs{};
  cpu_.readCore(regs.r.data(), &regs.cpsr);
  return regs;
}

std::uint16_t Executor::thumbHalfword(std::uint32_t address) const {
  return static_cast<std::uint16_t>(fetch(address & ~3u) >> (8 * (address & 2)));
}

// A word of the guest's code or data at its virtual address.
std::uint32_t Executor::fetch(std::uint32_t address) const {
  const auto physical = board_.mmu().physical(address);
  return physical ? board_.read32(*physical) : 0;
}

}  // namespace s3c2440
