#include "core/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <utility>

#include "core/board.h"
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

}  // namespace

Executor::Executor(Board& board)
    : board_(board), cpu_(board.cpu()), poll_([this](std::uint32_t a) { return fetch(a); }),
      interruptLoop_([this](std::uint32_t a) { return fetch(a); }) {
  uc_engine* uc = cpu_.engine();
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), this, 1, 0);
  uc_hook_add(uc, &hook, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(onTranslated), this, 1, 0);
  board.scheduler().setServiceListener([this] { requestService(); });
}

Executor::~Executor() = default;

void Executor::codeLoaded(const ElfImage&) {
  codeHooks_.forgetAll();
  idleCache_.fill(0);
  poll_.codeChanged();
  interruptLoop_.codeChanged();
  code_.dropAll();
}

// A host write lands at a physical address; with the MMU on, the virtual
// addresses of its translations are not known here, so all of them go.
void Executor::codeChanged(std::uint32_t address, std::size_t length) {
  idleCache_.fill(0);
  code_.forgetModes();
  poll_.codeChanged();
  interruptLoop_.codeChanged();
  if (board_.mmu().enabled()) return code_.dropAll();
  code_.drop(address, address + length);
}

void Executor::afterReset() {
  power_.afterReset();
  exceptions_.afterReset();
  debug_.afterReset();
  bus_.afterReset();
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
  const bool urgent = power_.resetPending() || sdramChanged_ || stopRequested_ || poll_.provenLoop();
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
  pace_.start(now());
  if (limits.breakpoint) debug_.addRunBreakpoint(*limits.breakpoint);
  if (sdramChanged_) applySdramState();
  inRun_ = true;
  boundary(cpu_.pc(), false);
  while (!stop_) {
    const std::uint32_t pc = cpu_.pc() | ((cpu_.cpsr() & kCpsrThumb) ? 1 : 0);
    const std::uint64_t until = until_.value_or(kNoUntil);
    until_.reset();
    blockInstructions_ = 0;
    code_.beforeRun();
    const uc_err err = uc_emu_start(cpu_.engine(), pc, until, 0, 0);
    interruptLoop_.breakRound();
    // A block cut short at `until` stays translated so; dropped, the full
    // block comes back instead of running as two blocks from then on.
    if (until != kNoUntil) {
      code_.charge(static_cast<std::uint32_t>(until - (pc & ~1u)));  // the cut block
      code_.drop(pc & ~1u, until);
    }
    code_.afterRun();
    if (exceptions_.raised(err)) {
      restart_.reset();
      exceptions_.take(err);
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
  debug_.removeRunBreakpoint();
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

void Executor::stopBefore(std::uint32_t pc, StopReason reason, std::optional<WatchHit> watch) {
  retireUpTo(pc);
  advanceBoard(time_.now());
  stop(reason);
  stop_->pc = pc;
  stop_->watch = std::move(watch);
  stopEngine(pc, false);
}

void Executor::stopEngine(std::uint32_t pc, bool boundary) {
  blockInstructions_ = 0;  // the rest of the block does not run
  modeAfterLast_ = TranslatedCode::kMayChangeMode;
  restart_ = Restart{pc, boundary};
  uc_emu_stop(cpu_.engine());
}

void Executor::retireUpTo(std::uint32_t pc) {
  time_.retire(indexInBlock(pc));
  blockInstructions_ = 0;
}

// The hot path: one add, one look-up, one compare, and no call: the rest is
// out of line, reached by tail calls, so the hook saves no registers.
void Executor::onBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  Executor& e = *static_cast<Executor*>(self);
  const auto a = static_cast<std::uint32_t>(address);
  e.time_.retire(e.blockInstructions_);
  const TranslatedCode::ModeEntry& mode = e.code_.modeOf(a);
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
  const bool thumb = cpu_.cpsr() & kCpsrThumb;
  enterBlock(address, size, code_.learnMode(address, thumb,
                                                  modeObserver_ ? modeAfterBlock(address, size, thumb) : TranslatedCode::kMayChangeMode));
  if (codeHooks_.watch(address, size, blockShift_ == 1)) {
    code_.dropAfterRun(address, address + size);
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
  const bool full = e.code_.charge(block->size);
  const bool thumb = e.cpu_.cpsr() & kCpsrThumb;  // the state the block was translated for
  const bool hooked = e.codeHooks_.watch(address, block->size, thumb);
  if (hooked) e.code_.dropAfterRun(address, address + block->size);
  if (!full && !hooked) return;
  if (e.restart_ || e.stop_) return;
  e.time_.retire(e.blockInstructions_);  // the block before it has run to its end
  e.stopEngine(address, false);
}

void Executor::lookAtBlock(std::uint32_t address) {
  const std::uint64_t end = time_.retired() + blockInstructions_;
  if (end <= modeOnlyUntil_ && !(blockInstructions_ == 1 && branchToSelf(address))) {
    // The mode this block starts in is the one the block before left.
    const std::uint8_t before = std::exchange(modeAfterLast_, code_.modeOf(address).modeAfter);
    return before == TranslatedCode::kKeepsMode ? void() : noteModeAfter(before);
  }
  modeAfterLast_ = TranslatedCode::kMayChangeMode;  // what follows may not look at the mode after this block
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
    if (blockShift_ == 1 && CodeHooks::isBlPrefix(thumbHalfword(at - 2))) at += 2;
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
  if (power_.resetPending()) {
    // A reset changes far more than the PC (memory protection, every
    // register): it is made outside the engine.
    if (inBlockHook) return stopEngine(pc, true);
    const ResetCause cause = power_.takeReset();
    board_.diagnostics().info("board", resetCauseName(cause));
    board_.reset(cause);
    return scheduleService();
  }
  if (controlChanged_) updateClock();  // clock changes come through clockChanged()
  if (sdramChanged_) applySdramState();
  noteMode();
  if (exceptions_.engineFaulted()) stop(StopReason::Fault, exceptions_.takeEngineFault());
  else if (stopRequested_) stop(StopReason::Interrupted);
  else if (debug_.breakpointAt(pc) && !(pc == runStartPc_ && time_.retired() == runStartRetired_))
    stop(StopReason::Breakpoint);
  else if (debug_.watchHit()) {
    stop(StopReason::Watchpoint);
    stop_->watch = debug_.takeWatchHit();
  } else if (time_.retired() - runStartRetired_ >= limits_->instructions) stop(StopReason::InstructionLimit);
  else if (time_.now() >= limits_->until) stop(StopReason::TimeLimit, endOfTime());
  else if (exceptions_.swiPending()) {
    if (inBlockHook) return stopEngine(pc, true);
    exceptions_.takeSwi();
  } else if (!takeInterrupt(pc)) {
    waitWhileStuck(pc);
  } else if (interruptRound_) {
    waitWhileStuck(cpu_.pc());  // the handler's first instruction
  }
  // A wake-up from sleep: the reset is done outside the engine, before the block runs.
  if (power_.resetPending() && inBlockHook && !restart_ && !stop_) return stopEngine(pc, true);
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
  const bool stuck = exceptions_.takeStuckAt(pc);  // an exception back to where it was
  const bool spinning = round || branchToSelf(pc) || stuck;
  const InterruptController& intc = board_.intc();
  const std::uint64_t limit = limits_->instructions == ~std::uint64_t{0}
                                  ? ~std::uint64_t{0}
                                  : runStartRetired_ + limits_->instructions;
  for (;;) {
    if (power_.idle() && intc.wakeRequest()) power_.wake();  // any request ends idle, masked or not
    if (takeInterrupt(pc)) return;
    if (power_.awake() && !polling && !spinning) return;
    const bool executing = spinning && power_.awake();
    // A halted core leaves its transmitters running: the frames on the
    // wire and those queued behind them go out before the run ends.
    if (limits_->exitOnHalt && ((spinning && !round) || power_.asleep()) && haltedForGood() &&
        (power_.asleep() || !transmitting())) {
      return stop(StopReason::Halted, fmt::format("the core stopped for good at {} in {} mode",
                                                  board_.describe(pc), modeName(cpu_.mode())));
    }
    Time next = std::min(board_.scheduler().nextDue(), limits_->until);
    if (executing && limit != ~std::uint64_t{0}) next = std::min(next, time_.at(limit));
    if (next == kNever) {
      const bool hostMayType = std::any_of(hostInputs_.begin(), hostInputs_.end(),
                                           [](const auto& source) { return source.second.open(); });
      if (!limits_->paced && !hostMayType)
        return stop(StopReason::Halted,
                    fmt::format("the core waits at {} for an event that can never come", board_.describe(pc)));
      next = time_.now() + kSlice;
      if (!limits_->paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // waiting for the host
    } else if (!limits_->paced && watched()) {
      const Time allowed = std::max(time_.now(), pace_.reached(kWatchedWaitRate));
      if (next > allowed) {
        next = allowed;
        const HostWait waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (limits_->paced && !waitForWallClock(next)) {
      // Stopped or given input while waiting: board time has gone on with the wall clock.
      next = std::max(time_.now(), std::min(next, pace_.reached()));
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
      takeHostInput();
      return;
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
    // Input put on a line changes what a polling loop reads: it reads
    // again, whether or not the run stops here (a stretch run again that
    // stops where the input came goes on as the first run did).
    if (takeHostInput() && polling) poll_.forget();
    if (stop_ || power_.resetPending() || sdramChanged_ || stopRequested_) return;  // the next boundary applies them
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
  if (!power_.awake() || !(intc.irqLine() || intc.fiqLine())) return false;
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
  return debug_.none() && !modeObserver_;
}

void Executor::enterException(Exception e, std::uint32_t returnLink) {
  if (controlChanged_) updateClock();  // the vector base of a c1 written in this block
  if (e != Exception::Irq) interruptLoop_.noteOtherWork();
  cpu_.enterException(e, returnLink);
  poll_.forget();
  noteMode();
  modeAfterLast_ = TranslatedCode::kKeepsMode;  // the mode is the exception's, read just now
}

bool Executor::haltedForGood() const {
  if ((board_.watchdog().wtcon() & 0x21) == 0x21) return false;  // a running watchdog with its reset on ends this
  if (power_.asleep()) return !board_.sleep().canWake();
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

std::size_t Executor::addHostInput(std::function<bool()> take, std::function<bool()> open, bool watched) {
  hostInputs_.emplace(nextHostInput_, HostInput{std::move(take), std::move(open), watched});
  return nextHostInput_++;
}

bool Executor::watched() const {
  return std::any_of(hostInputs_.begin(), hostInputs_.end(),
                     [](const auto& source) { return source.second.watched && source.second.open(); });
}

void Executor::removeHostInput(std::size_t handle) { hostInputs_.erase(handle); }

bool Executor::takeHostInput() {
  if (!hostInputArrived_.exchange(false)) return false;
  bool fed = false;
  for (auto& [handle, source] : hostInputs_) fed = source.take() || fed;
  return fed;
}

void Executor::setPaced(bool on) {
  runLimits_.paced = on;
  pace_.start(time_.now());
}

std::string Executor::whereNow() const {
  const std::uint32_t pc = cpu_.pc();
  return fmt::format("the core at {} ({} mode, {}), the block last entered at {}", board_.describe(pc),
                     modeName(cpu_.mode()), (cpu_.cpsr() & kCpsrThumb) ? "Thumb" : "ARM", board_.describe(blockAddress_));
}

void Executor::noteMode() {
  if (modeObserver_ && cpu_.mode() != lastMode_) modeObserver_(time_.now(), lastMode_ = cpu_.mode());
}

// The block before ran to its end from lastMode_ (a block cut short goes
// through stopEngine, an exception through enterException, and both make
// the next look read the mode).
void Executor::noteModeAfter(std::uint8_t modeAfter) {
  if (modeAfter == TranslatedCode::kMayChangeMode) return noteMode();
  const auto mode = static_cast<Mode>(modeAfter);
  if (lastMode_ != Mode::User && mode != lastMode_) modeObserver_(time_.now(), lastMode_ = mode);
}

// What the block does to the core's mode, for an observer of the mode,
// which then looks at the mode after it only when it may have changed: an
// MSR, a data processing instruction with S that writes the PC, an LDM
// with ^, a SWI; in Thumb a SWI. (Exceptions the board takes note the mode
// themselves.) A block that ends with an unconditional MSR of an immediate
// to the control field, and changes the mode nowhere else, sets the mode
// the immediate holds, from any mode but User (where the write is ignored):
// the observer need not read it. An immediate holding no mode the core has
// leaves the outcome to the core, which is read.
std::uint8_t Executor::modeAfterBlock(std::uint32_t address, std::uint32_t size, bool thumb) {
  const std::uint32_t end = address + size;
  for (std::uint32_t at = address; at < end; at += thumb ? 2 : 4) {
    if (thumb) {
      if ((thumbHalfword(at) & 0xFF00) == 0xDF00) return TranslatedCode::kMayChangeMode;
      continue;
    }
    const std::uint32_t insn = fetch(at);
    const bool msr = (insn & 0x0DB0F000) == 0x0120F000;
    if (!msr && (insn & 0x0C10F000) != 0x0010F000 && (insn & 0x0E500000) != 0x08500000 &&
        (insn & 0x0F000000) != 0x0F000000)
      continue;
    // an MSR, last, with cond AL, of an immediate, to the CPSR (not the
    // SPSR: bit 22), the control field among those written
    if (!msr || at + 4 != end || (insn & 0xFE410000) != 0xE2010000) return TranslatedCode::kMayChangeMode;
    const unsigned rotate = (insn >> 7) & 0x1E;
    const std::uint32_t value = std::rotr(insn & 0xFFu, static_cast<int>(rotate));
    const auto mode = static_cast<Mode>(value & kCpsrModeMask);
    return isMode(mode) ? static_cast<std::uint8_t>(mode) : TranslatedCode::kMayChangeMode;
  }
  return TranslatedCode::kKeepsMode;
}

void Executor::setModeObserver(std::function<void(Time, Mode)> observer) {
  modeObserver_ = std::move(observer);
  lastMode_ = cpu_.mode();
  if (modeObserver_) modeObserver_(board_.scheduler().now(), lastMode_);
}

void Executor::noteIrqLine(bool up) {
  requestService();
  if (up != irqLine_)
    for (const auto& observer : irqObservers_) observer(board_.scheduler().now(), up);
  irqLine_ = up;
}

// ---------------------------------------------------------------------------
// Power, reset and memory state from the devices

void Executor::enterIdle() {
  power_.enterIdle();
  requestService();
}

// The core is powered down until a wake-up source resets the chip (core/sleep_control.h).
void Executor::enterSleep() {
  power_.enterSleep();
  requestService();
}

void Executor::requestReset(ResetCause cause) {
  power_.requestReset(cause);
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
