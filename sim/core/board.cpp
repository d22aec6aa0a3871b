#include "core/board.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/fault_locator.h"

namespace s3c2440 {
namespace {

constexpr std::uint64_t kUntil = 0xFFFFFFF8;  // an address no image runs code at
constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;
constexpr Time kSlice = 10 * kMillisecond;  // longest stretch between looks at the board
constexpr unsigned kPollRepeats = 3;        // identical reads before a loop counts as a poll
constexpr std::uint32_t kPollBlockBytes = 16;  // a poll loop is at most four instructions

// Registers whose value moves with time between events: a loop reading one
// of them is a timed wait, not a poll that only an event can end.
constexpr std::uint32_t kTimeVaryingRegisters[] = {
    0x53000008,                                                  // WTCNT
    0x51000014, 0x51000020, 0x5100002C, 0x51000038, 0x51000040,  // TCNTO0-4
};

// Blocks at 0x48000000-0x5FFFFFFF that the chip has but the board does not model.
struct UnmodelledBlock {
  std::uint32_t base;
  const char* name;
};
constexpr UnmodelledBlock kUnmodelledBlocks[] = {
    {0x49000000, "USB host controller"}, {0x4B000000, "DMA controller"},
    {0x4D000000, "LCD controller"},      {0x4E000000, "NAND flash controller"},
    {0x4F000000, "camera interface"},    {0x52000000, "USB device controller"},
    {0x54000000, "IIC interface"},       {0x55000000, "IIS interface"},
    {0x58000000, "A/D converter"},       {0x59000000, "SPI interface"},
    {0x5A000000, "SD interface"},        {0x5B000000, "AC97 controller"},
};

std::int64_t wallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A forwarding vector page for loader mode: each vector branches to a
// trampoline that jumps through its IsrTable slot with every register intact
// (the same five steps as the image's own trampolines).
constexpr std::uint32_t kIsrTable = 0x33FFFF00;
constexpr std::uint32_t kTrampolineBase = 0x40, kTrampolineSize = 0x20;

std::uint32_t branch(std::uint32_t from, std::uint32_t to) {
  return 0xEA000000 | (((to - (from + 8)) >> 2) & 0x00FFFFFF);
}

}  // namespace

const char* stopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::TimeLimit: return "time limit";
    case StopReason::InstructionLimit: return "instruction limit";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Halted: return "halted";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::Fault: return "fault";
  }
  return "?";
}

Board::Board(BoardOptions options)
    : options_(options),
      clocks_(diagnostics_, options.finHz),
      intc_(diagnostics_),
      memctl_(diagnostics_),
      watchdog_(scheduler_, diagnostics_, clocks_, intc_),
      pwm_(scheduler_, diagnostics_, clocks_, intc_),
      gpio_(scheduler_, diagnostics_, pwm_, intc_),
      rtc_(scheduler_, diagnostics_, intc_),
      flash_(kFlashSize, 0xFF),
      sdram_(kSdramSize, 0),
      sram_(kSramSize, 0) {
  for (int n = 0; n < 3; ++n)
    uarts_[n] = std::make_unique<Uart>(n, scheduler_, diagnostics_, clocks_, intc_);

  intc_.setLineListener([this] {
    serviceAt_ = 0;
    if (irqObserver_ && intc_.irqLine() != irqLine_) irqObserver_(scheduler_.now(), intc_.irqLine());
    irqLine_ = intc_.irqLine();
  });
  clocks_.addClockListener([this] { updateCoreClock(); });
  clocks_.setIdleListener([this] {
    coreIdle_ = true;
    serviceAt_ = 0;
  });
  clocks_.setSleepListener([this] {
    diagnostics_.unimplemented("clkpwr", "sleep mode: the core stops here and does not wake up");
    coreAsleep_ = true;
    serviceAt_ = 0;
  });
  memctl_.setSdramListener([this] {
    // At once, so the next access of the same block sees it; but code that
    // runs from SDRAM itself would have Unicorn run the access again after a
    // protection change under its feet: there it waits for the next block.
    if (blockAddress_ - kSdramBase >= kSdramSize) return applySdramState();
    sdramChanged_ = true;
    serviceAt_ = 0;
  });
  watchdog_.setResetListener([this] {
    resetPending_ = ResetCause::Watchdog;
    serviceAt_ = 0;
  });

  mapMemory();
  installHooks();
  reset(ResetCause::PowerOn);
}

Board::~Board() = default;

void Board::mapMemory() {
  uc_engine* uc = cpu_.engine();
  auto check = [](uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("unicorn: map {}: {}", what, uc_strerror(err)));
  };
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "flash");
  check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "internal SRAM");
  check(uc_mem_map_ptr(uc, kSdramBase, kSdramSize, sdramProtection_, sdram_.data()), "SDRAM");

  Peripheral* peripherals[] = {&memctl_, &intc_, &clocks_, uarts_[0].get(), uarts_[1].get(),
                               uarts_[2].get(), &pwm_, &watchdog_, &gpio_, &rtc_};
  regions_.reserve(std::size(peripherals));
  for (Peripheral* p : peripherals) {
    regions_.push_back({this, p});
    check(uc_mmio_map(uc, p->base(), 0x1000, onMmioRead, &regions_.back(), onMmioWrite, &regions_.back()),
          p->name().c_str());
  }
}

void Board::installHooks() {
  uc_engine* uc = cpu_.engine();
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), this, 1, 0);
  uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(onInterrupt), this, 1, 0);
  // Remember the bad access; returning false makes Unicorn stop with an
  // error, and the run loop turns it into the abort.
  auto onBadAccess = +[](uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) -> bool {
    auto& b = *static_cast<Board*>(self);
    b.faultAddress_ = static_cast<std::uint32_t>(address);
    b.faultSize_ = size;
    return false;
  };
  uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(onBadAccess), this, 1,
              0);
}

// Instructions that change the core's clocking or stop it leave no trace on
// the bus: the board watches them with hooks on their exact addresses.
void Board::watchControlInstructions(const ElfImage& image) {
  for (const auto& segment : image.segments()) {
    if (!(segment.flags & 1 /* PF_X */)) continue;
    for (std::size_t i = 0; i + 4 <= segment.data.size(); i += 4) {
      std::uint32_t insn;
      std::memcpy(&insn, segment.data.data() + i, 4);
      const bool controlWrite = (insn & 0x0FFF0FFF) == 0x0E010F10;  // mcr p15, 0, rX, c1, c0, 0
      const bool waitForInterrupt = (insn & 0x0FFF0FFF) == 0x0E070F90;  // mcr p15, 0, rX, c7, c0, 4
      if (!controlWrite && !waitForInterrupt) continue;
      const std::uint32_t address = segment.vaddr + static_cast<std::uint32_t>(i);
      uc_hook hook;
      uc_hook_add(cpu_.engine(), &hook, UC_HOOK_CODE,
                  reinterpret_cast<void*>(waitForInterrupt ? onWaitForInterrupt : onControlWrite), this, address,
                  address);
      watchHooks_.push_back(hook);
    }
  }
}

void Board::onControlWrite(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
  static_cast<Board*>(self)->serviceAt_ = 0;  // re-read the bus mode at the next block
}

void Board::onWaitForInterrupt(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
  auto& b = *static_cast<Board*>(self);
  b.coreIdle_ = true;
  b.serviceAt_ = 0;
}

void Board::load(const ElfImage& image) {
  for (uc_hook h : watchHooks_) uc_hook_del(cpu_.engine(), h);
  watchHooks_.clear();
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  for (const auto& segment : image.segments()) {
    const std::uint32_t end = segment.paddr + segment.memsz;
    auto fits = [&](std::uint32_t base, std::uint32_t size) {
      return segment.paddr >= base && end <= base + size && end >= segment.paddr;
    };
    std::uint8_t* target = nullptr;
    if (fits(kFlashBase, kFlashSize)) target = flash_.data() + segment.paddr;
    else if (fits(kSdramBase, kSdramSize)) target = sdram_.data() + (segment.paddr - kSdramBase);
    else if (fits(kSramBase, kSramSize)) target = sram_.data() + (segment.paddr - kSramBase);
    if (!target) {
      throw std::runtime_error(fmt::format(
          "{}: segment at {:#010x}-{:#010x} lies outside the board's memory (flash {:#x}+{:#x}, SDRAM "
          "{:#x}+{:#x}, SRAM {:#x}+{:#x})",
          image.path(), segment.paddr, end, kFlashBase, kFlashSize, kSdramBase, kSdramSize, kSramBase,
          kSramSize));
    }
    std::memcpy(target, segment.data.data(), segment.data.size());
    std::memset(target + segment.data.size(), 0, segment.memsz - segment.data.size());
  }
  image_ = std::make_unique<ElfImage>(image);
  bootMode_ = image.entry() == 0 ? BootMode::Reset : BootMode::Loader;
  if (bootMode_ == BootMode::Loader) writeLoaderVectors();
  watchControlInstructions(image);
  uc_ctl_remove_cache(cpu_.engine(), 0, 0xFFFFFFFF);
  reset(ResetCause::PowerOn);
}

void Board::writeLoaderVectors() {
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t vector = 4 * i;
    std::uint32_t word = kBranchToSelf;  // reset and the reserved vector
    if (i != 0 && i != 5) {
      const std::uint32_t t = kTrampolineBase + kTrampolineSize * i;
      const std::uint32_t trampoline[8] = {
          0xE24DD004,  // sub   sp, sp, #4       reserve a word for the target
          0xE92D0001,  // stmfd sp!, {r0}
          0xE59F000C,  // ldr   r0, [pc, #12]    the slot's address
          0xE5900000,  // ldr   r0, [r0]         the handler it holds
          0xE58D0004,  // str   r0, [sp, #4]
          0xE8BD8001,  // ldmfd sp!, {r0, pc}    r0 and sp restored, on to the handler
          0xE1A00000,  // nop
          kIsrTable + vector,
      };
      std::memcpy(flash_.data() + t, trampoline, sizeof trampoline);
      word = branch(vector, t);
    }
    std::memcpy(flash_.data() + vector, &word, 4);
  }
}

void Board::reset(ResetCause cause) {
  if (cause == ResetCause::PowerOn && scheduler_.now() != 0) std::fill(sdram_.begin(), sdram_.end(), 0);
  clocks_.reset(cause);
  intc_.reset(cause);
  memctl_.reset(cause);
  watchdog_.reset(cause);
  for (auto& u : uarts_) u->reset(cause);
  pwm_.reset(cause);
  gpio_.reset(cause);
  rtc_.reset(cause);
  cpu_.reset();
  if (bootMode_ == BootMode::Loader) {
    memctl_.prepareAsLoader();
    cpu_.setPc(image_->entry());
  }
  coreIdle_ = coreAsleep_ = false;
  swiReturn_.reset();
  resetPending_.reset();
  pollRepeats_ = 0;
  pollSpinning_ = false;
  blockInstructions_ = 0;
  sdramChanged_ = true;
  serviceAt_ = 0;
  applySdramState();
  updateCoreClock();
}

// SDRAM stays mapped; what it serves is its protection: nothing, fetches
// only (self refresh with the I-cache on) or everything.
void Board::applySdramState() {
  sdramChanged_ = false;
  std::uint32_t want = UC_PROT_NONE;
  if (memctl_.sdramReady()) {
    if (!memctl_.selfRefresh()) want = UC_PROT_ALL;
    else if (cpu_.control() & kCp15ICache) want = UC_PROT_EXEC;  // fetches hit the I-cache
  }
  if (want == sdramProtection_) return;
  uc_mem_protect(cpu_.engine(), kSdramBase, kSdramSize, want);
  sdramProtection_ = want;
}

void Board::setModeObserver(std::function<void(Time, Mode)> observer) {
  modeObserver_ = std::move(observer);
  watchMode_ = static_cast<bool>(modeObserver_);
  lastMode_ = cpu_.mode();
  if (watchMode_) modeObserver_(scheduler_.now(), lastMode_);
}

// ---------------------------------------------------------------------------
// Time

void Board::syncTime() {
  const std::uint64_t n = retired_ - retiredAtBase_;
  if (n) {
    timeBase_ += static_cast<Time>((n * periodQ32_) >> 32);
    retiredAtBase_ = retired_;
  }
  if (scheduler_.nextDue() <= timeBase_) scheduler_.advanceTo(timeBase_);
  else scheduler_.setNow(std::max(scheduler_.now(), timeBase_));
}

Time Board::now() {
  syncTime();
  return scheduler_.now();
}

void Board::skipTo(Time t) {
  syncTime();
  if (t > timeBase_) timeBase_ = t;
  scheduler_.advanceTo(timeBase_);
}

void Board::advanceIdle(Time t) { skipTo(t); }

void Board::updateCoreClock() {
  syncTime();
  const std::uint64_t hz = clocks_.coreClock(cpu_.fastBus());
  if (hz == coreHz_) return;
  coreHz_ = hz;
  periodQ32_ = (static_cast<unsigned __int128>(kSecond) << 32) / hz;
  serviceAt_ = 0;  // the budget to the next event changed
}

void Board::scheduleService() {
  const Time now = timeBase_;
  Time next = std::min(scheduler_.nextDue(), now + kSlice);
  if (limits_) next = std::min(next, limits_->until);
  const Time span = next > now ? next - now : 0;
  std::uint64_t budget = static_cast<std::uint64_t>((static_cast<unsigned __int128>(span) << 32) / periodQ32_) + 1;
  std::uint64_t at = retired_ + budget;
  if (limits_ && limits_->instructions != ~std::uint64_t{0}) at = std::min(at, runStartRetired_ + limits_->instructions);
  serviceAt_ = at;
  // A request held back by the core's mask bits is taken as soon as the
  // guest clears them: look again after every block.
  const std::uint32_t cpsr = cpu_.cpsr();
  if ((intc_.irqLine() && (cpsr & kCpsrI)) || (intc_.fiqLine() && (cpsr & kCpsrF)) || watchMode_)
    serviceAt_ = 0;
  if (resetPending_ || sdramChanged_) serviceAt_ = 0;  // raised by an event while time jumped
}

// ---------------------------------------------------------------------------
// Run loop

RunResult Board::run(const RunLimits& limits) {
  limits_ = &limits;
  runStartRetired_ = retired_;
  stopped_.reset();
  stopRequested_ = false;
  paceStartNs_ = wallNanoseconds();
  paceStartTime_ = now();
  serviceAt_ = 0;
  breakpoint_ = limits.breakpoint ? *limits.breakpoint : kNoBreakpoint;
  if (sdramChanged_) applySdramState();
  while (!stopped_) {
    const std::uint32_t pc = cpu_.pc() | ((cpu_.cpsr() & kCpsrThumb) ? 1 : 0);
    blockInstructions_ = 0;
    const uc_err err = uc_emu_start(cpu_.engine(), pc, kUntil, 0, 0);
    if (err != UC_ERR_OK) handleEngineError(err);
  }
  // Unicorn's PC is stale in a block reached by a chained jump: a run that
  // stopped at the start of a block resumes at that block, not at the one
  // that chained to it.
  if (resumeAt_) cpu_.setPc(*std::exchange(resumeAt_, std::nullopt) | ((cpu_.cpsr() & kCpsrThumb) ? 1 : 0));
  retired_ += blockInstructions_;
  blockInstructions_ = 0;
  syncTime();
  limits_ = nullptr;
  breakpoint_ = kNoBreakpoint;
  return *stopped_;
}

void Board::stop(StopReason reason, std::string message) {
  if (!stopped_) stopped_ = RunResult{reason, std::move(message)};
  blockInstructions_ = 0;  // the block where the hook stops does not run
  uc_emu_stop(cpu_.engine());
}

void Board::onBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  Board& b = *static_cast<Board*>(self);
  b.retired_ += b.blockInstructions_;
  b.blockInstructions_ = size >> 2;
  b.blockAddress_ = static_cast<std::uint32_t>(address);
  b.blockSize_ = size;
  if (b.retired_ >= b.serviceAt_ || address == b.breakpoint_ ||
      (size == 4 && b.isIdleLoop(static_cast<std::uint32_t>(address)))) {
    b.service(static_cast<std::uint32_t>(address), size);
    if (b.stopped_ && !b.resumeAt_) b.resumeAt_ = static_cast<std::uint32_t>(address);
  }
}

void Board::onInterrupt(uc_engine* uc, std::uint32_t intno, void* self) {
  Board& b = *static_cast<Board*>(self);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  if (intno == 2) {
    b.swiReturn_ = pc;  // Unicorn has already stepped past the SWI
  } else {
    b.engineFault_ = fmt::format("the core raised exception {} at {}, which the board does not model", intno,
                                 b.describe(pc));
  }
  b.serviceAt_ = 0;
}

bool Board::isIdleLoop(std::uint32_t address) {
  std::uint64_t& entry = idleCache_[(address >> 2) & (idleCache_.size() - 1)];
  if ((entry >> 2) != address || !(entry & 2)) {
    std::uint32_t word = 0;
    readMemory(address, &word, 4);
    entry = static_cast<std::uint64_t>(address) << 2 | 2 | (word == kBranchToSelf ? 1 : 0);
  }
  return entry & 1;
}

bool Board::haltedForGood() const {
  const std::uint32_t wtcon = watchdog_.wtcon();
  if ((wtcon & 0x21) == 0x21) return false;  // the watchdog runs with its reset on: it will end this
  if (coreAsleep_) return true;
  const std::uint32_t cpsr = cpu_.cpsr();
  const bool fiqPossible = !(cpsr & kCpsrF) && intc_.intmod() != 0;
  return (cpsr & kCpsrI) && !fiqPossible;
}

bool Board::takeInterrupt(std::uint32_t address) {
  if (coreIdle_ || coreAsleep_) return false;
  const std::uint32_t cpsr = cpu_.cpsr();
  Exception e;
  if (intc_.fiqLine() && !(cpsr & kCpsrF)) e = Exception::Fiq;
  else if (intc_.irqLine() && !(cpsr & kCpsrI)) e = Exception::Irq;
  else return false;
  cpu_.enterException(e, address + 4);  // LR: the next instruction to run, plus 4
  blockInstructions_ = 0;
  noteMode();
  return true;
}

void Board::noteMode() {
  if (watchMode_ && cpu_.mode() != lastMode_) modeObserver_(timeBase_, lastMode_ = cpu_.mode());
}

bool Board::waitForWallClock(Time t) {
  while (!stopRequested_) {
    const std::int64_t target = paceStartNs_ + static_cast<std::int64_t>((t - paceStartTime_) / kNanosecond);
    const std::int64_t ahead = target - wallNanoseconds();
    if (ahead <= 0) return true;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(ahead, 50'000'000)));
  }
  return false;
}

void Board::service(std::uint32_t address, std::uint32_t size) {
  syncTime();
  if (resetPending_) {
    const ResetCause cause = *resetPending_;
    diagnostics_.info("board", cause == ResetCause::Watchdog ? "watchdog reset" : "reset");
    reset(cause);
    blockInstructions_ = 0;
    return scheduleService();
  }
  if (sdramChanged_) applySdramState();
  updateCoreClock();
  noteMode();
  if (!engineFault_.empty()) return stop(StopReason::Fault, std::exchange(engineFault_, {}));
  if (stopRequested_) return stop(StopReason::Interrupted);
  // A run that starts on its breakpoint leaves it first, as a debugger's continue does.
  if (address == breakpoint_ && retired_ != runStartRetired_) return stop(StopReason::Breakpoint);
  if (limits_->instructions != ~std::uint64_t{0} && retired_ - runStartRetired_ >= limits_->instructions)
    return stop(StopReason::InstructionLimit);
  if (timeBase_ >= limits_->until) return stop(StopReason::TimeLimit);

  if (swiReturn_) {
    cpu_.enterException(Exception::Swi, *swiReturn_);
    swiReturn_.reset();
    blockInstructions_ = 0;
    noteMode();
  } else if (!takeInterrupt(address)) {
    skipWhileSpinning(address, size);
    if (stopped_) return;
  }
  if (limits_->paced) waitForWallClock(timeBase_);
  scheduleService();
}

// While the core is idle, asleep, in a branch to itself or in a poll loop,
// nothing it does changes anything until the next event: time jumps there.
void Board::skipWhileSpinning(std::uint32_t address, std::uint32_t size) {
  const bool polling = pollSpinning_ && address == pollBlock_;
  pollSpinning_ = false;
  const bool branchToSelf = size == 4 && isIdleLoop(address);
  for (;;) {
    if (coreIdle_ && intc_.wakeRequest()) coreIdle_ = false;  // any request ends idle, masked or not
    if (!coreIdle_ && !coreAsleep_ && !polling && !branchToSelf) return;
    if (takeInterrupt(address)) return;
    if (limits_->exitOnHalt && (branchToSelf || coreAsleep_) && haltedForGood()) {
      return stop(StopReason::Halted, fmt::format("the core stopped for good at {} in {} mode",
                                                  describe(address), modeName(cpu_.mode())));
    }
    Time next = std::min(scheduler_.nextDue(), limits_->until);
    if (next == kNever) {
      if (!limits_->paced) {
        return stop(StopReason::Halted,
                    fmt::format("the core waits at {} for an event that can never come", describe(address)));
      }
      next = timeBase_ + kSlice;
    }
    if (limits_->paced && !waitForWallClock(next)) {
      // Stopped while waiting: board time has gone on with the wall clock.
      const Time waited = static_cast<Time>(std::max<std::int64_t>(0, wallNanoseconds() - paceStartNs_)) * kNanosecond;
      skipTo(std::min(next, paceStartTime_ + waited));
      return stop(StopReason::Interrupted);
    }
    skipTo(next);
    if (resetPending_ || sdramChanged_) return;  // the next block's service applies them
    if (timeBase_ >= limits_->until) return stop(StopReason::TimeLimit);
    if (polling) return;  // let the loop read its register again
  }
}

void Board::handleEngineError(uc_err err) {
  const std::uint32_t cpsr = cpu_.cpsr();
  switch (err) {
    case UC_ERR_INSN_INVALID: {
      const std::uint32_t pc = cpu_.pc();  // Unicorn leaves the PC on the instruction
      retired_ += (pc - blockAddress_) / 4;
      blockInstructions_ = 0;
      cpu_.enterException(Exception::Undefined, pc + 4);
      noteMode();
      return;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT: {
      const std::uint32_t pc = cpu_.pc();  // the address that could not be fetched
      retired_ += blockInstructions_;
      blockInstructions_ = 0;
      diagnostics_.guestError("bus", fmt::format("prefetch abort: instruction fetch at {:#010x}: {}", pc,
                                                 whatIsAt(pc)));
      cpu_.enterException(Exception::PrefetchAbort, pc + 4);
      noteMode();
      return;
    }
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
      const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
      auto fetch = [this](std::uint32_t a) { return read32(a); };
      auto reg = [this](int n) { return cpu_.reg(n); };
      const auto site = locateFault(blockAddress_, blockSize_, faultAddress_, fetch, reg, cpsr);
      const std::uint32_t pc = site ? site->pc : blockAddress_;
      retired_ += (pc - blockAddress_) / 4;
      blockInstructions_ = 0;
      const std::string access =
          fmt::format("{}-bit {} at {:#010x} by the instruction at {}", faultSize_ * 8, write ? "write" : "read",
                      faultAddress_, describe(pc));
      if (site && site->ambiguous)
        diagnostics_.info("bus", "the faulting instruction of the next abort is ambiguous within its block");
      if (write && faultAddress_ < kFlashBase + kFlashSize) {
        cpu_.setPc(pc);
        stop(StopReason::Fault, fmt::format("write to NOR flash: {}", access));
        return;
      }
      diagnostics_.guestError("bus", fmt::format("data abort: {}: {}", access, whatIsAt(faultAddress_)));
      cpu_.enterException(Exception::DataAbort, pc + 8);
      noteMode();
      return;
    }
    default:
      stop(StopReason::Fault, fmt::format("the core stopped at {}: {}", describe(cpu_.pc()), uc_strerror(err)));
      return;
  }
}

std::string Board::whatIsAt(std::uint32_t address) const {
  if (address >= kSdramBase && address < kSdramBase + kSdramSize) {
    if (!memctl_.sdramReady()) return "SDRAM is not set up yet (memory controller)";
    if (memctl_.selfRefresh()) return "SDRAM is in self refresh";
  }
  for (const auto& block : kUnmodelledBlocks)
    if (address >= block.base && address < block.base + 0x01000000)
      return fmt::format("the {} is not modelled", block.name);
  return "nothing is fitted at this address";
}

// ---------------------------------------------------------------------------
// MMIO

std::uint64_t Board::onMmioRead(uc_engine*, std::uint64_t offset, unsigned size, void* r) {
  const MmioRegion& region = *static_cast<MmioRegion*>(r);
  Board& b = *region.board;
  b.syncTime();
  const std::uint32_t value = region.peripheral->read(static_cast<std::uint32_t>(offset), size);
  const std::uint32_t address = region.peripheral->base() + static_cast<std::uint32_t>(offset);
  if (b.accessLog_.active()) {
    const RegisterSpec* reg = region.peripheral->findRegister(static_cast<std::uint32_t>(offset));
    b.accessLog_.add({b.timeBase_, b.accessingInstruction(address), address, value, static_cast<std::uint8_t>(size), false,
                      reg ? reg->name : nullptr});
  }
  if (b.options_.skipPolls) {
    if (b.blockAddress_ == b.pollBlock_ && address == b.pollAddress_ && value == b.pollValue_) {
      if (++b.pollRepeats_ >= kPollRepeats && b.blockSize_ <= kPollBlockBytes &&
          std::find(std::begin(kTimeVaryingRegisters), std::end(kTimeVaryingRegisters), address) ==
              std::end(kTimeVaryingRegisters)) {
        b.pollSpinning_ = true;
        b.serviceAt_ = 0;
      }
    } else {
      b.pollBlock_ = b.blockAddress_;
      b.pollAddress_ = address;
      b.pollValue_ = value;
      b.pollRepeats_ = 0;
    }
  }
  return value;
}

void Board::onMmioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* r) {
  const MmioRegion& region = *static_cast<MmioRegion*>(r);
  Board& b = *region.board;
  b.syncTime();
  const std::uint32_t address = region.peripheral->base() + static_cast<std::uint32_t>(offset);
  if (b.accessLog_.active()) {
    const RegisterSpec* reg = region.peripheral->findRegister(static_cast<std::uint32_t>(offset));
    b.accessLog_.add({b.timeBase_, b.accessingInstruction(address), address, static_cast<std::uint32_t>(value),
                      static_cast<std::uint8_t>(size), true, reg ? reg->name : nullptr});
  }
  b.pollRepeats_ = 0;
  b.pollBlock_ = 0;
  region.peripheral->write(static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
  b.serviceAt_ = 0;  // a write may change what the core must do next
}

// Inside an MMIO callback the registers are those just before the accessing
// instruction, so the search that places an abort finds it too. Accesses of
// one pass through a block come in program order: each search starts after
// the instruction of the previous access of the same pass, or at it when that
// was a load or store multiple, which makes one access per word.
std::uint32_t Board::accessingInstruction(std::uint32_t address) {
  if (cursorRetired_ != retired_ || cursorBlock_ != blockAddress_) {
    cursorRetired_ = retired_;
    cursorBlock_ = blockAddress_;
    cursor_ = blockAddress_;
  } else if ((read32(cursor_) & 0x0E000000) != 0x08000000) {
    cursor_ += 4;
  }
  const auto site = locateFault(
      cursor_, blockAddress_ + blockSize_ - cursor_, address, [this](std::uint32_t a) { return read32(a); },
      [this](int n) { return cpu_.reg(n); }, cpu_.cpsr());
  if (!site) return blockAddress_;
  cursor_ = site->pc;
  return site->pc;
}

// ---------------------------------------------------------------------------
// Host-side memory

bool Board::readMemory(std::uint32_t address, void* out, std::size_t length) const {
  auto from = [&](const std::vector<std::uint8_t>& mem, std::uint32_t base) {
    if (address < base || address - base > mem.size() || length > mem.size() - (address - base)) return false;
    std::memcpy(out, mem.data() + (address - base), length);
    return true;
  };
  return from(flash_, kFlashBase) || from(sdram_, kSdramBase) || from(sram_, kSramBase);
}

bool Board::writeMemory(std::uint32_t address, const void* data, std::size_t length) {
  auto to = [&](std::vector<std::uint8_t>& mem, std::uint32_t base) {
    if (address < base || address - base > mem.size() || length > mem.size() - (address - base)) return false;
    std::memcpy(mem.data() + (address - base), data, length);
    return true;
  };
  const bool ok = to(flash_, kFlashBase) || to(sdram_, kSdramBase) || to(sram_, kSramBase);
  if (ok) uc_ctl_remove_cache(cpu_.engine(), address, address + length);
  return ok;
}

std::uint32_t Board::read32(std::uint32_t address) const {
  std::uint32_t v = 0;
  readMemory(address, &v, 4);
  return v;
}

void Board::write32(std::uint32_t address, std::uint32_t value) { writeMemory(address, &value, 4); }

void Board::fillSdram(std::uint32_t pattern) {
  for (std::size_t i = 0; i < sdram_.size(); i += 4) std::memcpy(sdram_.data() + i, &pattern, 4);
}

std::string Board::describe(std::uint32_t address) const {
  return image_ ? image_->describe(address) : fmt::format("{:#010x}", address);
}

}  // namespace s3c2440
