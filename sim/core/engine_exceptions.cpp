#include "core/engine_exceptions.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/board.h"
#include "core/cp15.h"
#include "core/executor.h"
#include "core/mmu.h"

namespace s3c2440 {
namespace {

// The FSR of an external abort on a data access or a fetch (a bus error):
// "non-line fetch", for a section or with the MMU off, or for a page.
std::uint32_t externalAbort(const Translation& t) {
  return static_cast<std::uint32_t>(t.domain) << 4 | (t.page ? kFaultExternalNonLinePage : kFaultExternalNonLineSection);
}

}  // namespace

EngineExceptions::EngineExceptions(Executor& run) : run_(run) {
  uc_engine* uc = run.cpu().engine();
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(onSoftwareInterrupt), this, 1, 0);
  uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(onBadAccess), this, 1, 0);
}

void EngineExceptions::take(uc_err err) {
  if (err != UC_ERR_OK) return handleEngineError(err);
  if (mmuAbort_) return takeMmuAbort(*std::exchange(mmuAbort_, std::nullopt));
  afterException(Exception::Undefined, *std::exchange(undefinedTaken_, std::nullopt));
}

// The guest's SWI, once the instruction before it has retired.
void EngineExceptions::takeSwi() {
  const std::uint32_t back = *std::exchange(swiReturn_, std::nullopt);
  if (!(swiHandler_ && swiHandler_(back, run_.cpu().cpsr() & kCpsrThumb))) run_.enterException(Exception::Swi, back);
}

void EngineExceptions::afterReset() {
  swiReturn_.reset();
  lastException_.reset();
  stuckInException_ = false;
}

// What a snapshot carries; the repeat of an exception is learnt again.
void EngineExceptions::state(StateIo& io) {
  io(swiReturn_);
  if (!io.restoring()) return;
  lastException_.reset();
  stuckInException_ = false;
}


void EngineExceptions::handleEngineError(uc_err err) {
  const bool thumb = run_.cpu().cpsr() & kCpsrThumb;
  const std::uint32_t width = thumb ? 2 : 4;
  const bool mmu = run_.board().mmu().enabled();
  std::optional<Exception> taken;
  std::uint32_t pc = 0;
  switch (err) {
    case UC_ERR_INSN_INVALID: {
      pc = run_.cpu().pc();  // Unicorn leaves the PC on the instruction
      run_.retireThrough(pc);  // the undefined instruction went through the pipeline
      undefinedInstruction(pc, thumb ? run_.thumbHalfword(pc) : run_.fetch(pc), width);
      taken = Exception::Undefined;
      break;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT: {
      pc = run_.cpu().pc();  // the address that could not be fetched
      run_.retireBlockAndFault();
      run_.code().charge(0);
      run_.board().busFaults().reportPrefetchAbort(pc);
      const Translation t = run_.board().mmu().translate(pc, AccessKind::Fetch, true);
      run_.board().cp15().prefetchAbort(externalAbort(t));
      run_.enterException(Exception::PrefetchAbort, pc + 4);
      taken = Exception::PrefetchAbort;
      break;
    }
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
      const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
      // With the MMU on, the address noted is physical.
      const auto toBus = [this](std::uint32_t a) { return run_.board().mmu().physical(a).value_or(~0u); };
      const std::uint32_t start = run_.blockAddress(), size = run_.blockSize();
      const std::uint8_t* code = blockBytes(start, size);
      const auto fetch = [this, code, start, size](std::uint32_t a) {
        std::uint32_t word;
        if (!code || a - start > size - 4) return run_.fetch(a);
        std::memcpy(&word, code + (a - start), 4);
        return word;
      };
      const DataAbort abort = run_.board().busFaults().dataAbort(
          write, start, size, fetch, [this](int n) { return run_.cpu().reg(n); }, run_.cpu().cpsr(),
          mmu ? std::function<std::uint32_t(std::uint32_t)>(toBus) : nullptr);
      pc = abort.pc;
      run_.retireUpTo(pc);
      if (abort.flashWrite) {
        run_.cpu().setPc(pc);
        run_.stop(StopReason::Fault, fmt::format("write to NOR flash: {}", abort.access));
        return;
      }
      run_.retire(1);
      const std::uint32_t address = mmu ? busFaultAddress(pc) : run_.board().busFaults().address();
      run_.board().cp15().dataAbort(externalAbort(run_.board().mmu().translate(address, AccessKind::Read, true)), address);
      run_.enterException(Exception::DataAbort, pc + 8);
      taken = Exception::DataAbort;
      break;
    }
    default:
      run_.stop(StopReason::Fault,
           fmt::format("the core stopped at {}: {}", run_.board().describe(run_.cpu().pc()), uc_strerror(err)));
      return;
  }
  afterException(taken, pc);
}

// The bytes of the block at [address, address + size), where one memory
// holds them all at consecutive physical addresses: the search for a
// faulting instruction reads them with one look-up, not one per word.
const std::uint8_t* EngineExceptions::blockBytes(std::uint32_t address, std::uint32_t size) {
  if (size < 4) return nullptr;
  Mmu& mmu = run_.board().mmu();
  const auto first = mmu.physical(address), last = mmu.physical(address + size - 1);
  if (!first || !last || *last - *first != size - 1) return nullptr;
  return std::as_const(run_.board().memory()).bytes(*first, size);
}

void EngineExceptions::undefinedInstruction(std::uint32_t pc, std::uint32_t word, std::uint32_t width) {
  UndefinedReport& last = lastUndefined_;
  const Mode mode = run_.cpu().mode();
  if (last.text.empty() || last.pc != pc || last.word != word || last.width != width || last.mode != mode)
    last = {pc, word, width, mode, fmt::format("undefined instruction {:#0{}x} at {} in {} mode", word, width * 2 + 2,
                                               run_.board().describe(pc), modeName(mode))};
  run_.board().diagnostics().guestError("cpu", last.text);
  run_.enterException(Exception::Undefined, pc + width);
}

void EngineExceptions::afterException(std::optional<Exception> taken, std::uint32_t pc) {
  // An exception that brings the core back to where it was, with every
  // register as it was, repeats for ever: the core is stuck, like a branch to itself.
  const CoreRegisters after = run_.coreRegisters();
  stuckInException_ = lastException_ && *lastException_ == after && lastExceptionPc_ == run_.cpu().pc() && pc == run_.cpu().pc();
  lastException_ = after;
  lastExceptionPc_ = run_.cpu().pc();
  if (faultObserver_ && taken) faultObserver_(*taken);
  run_.boundaryOutsideEngine(run_.cpu().pc());
}

// A translation, domain or permission fault is the operating system's
// business (demand paging, copy on write): it is taken with its status
// and address, without a diagnostic or a register dump.
void EngineExceptions::takeMmuAbort(const MmuAbort& abort) {
  Mmu& mmu = run_.board().mmu();
  Cp15& cp15 = run_.board().cp15();
  const bool privileged = run_.cpu().mode() != Mode::User;
  if (abort.prefetch) {
    const Translation t = mmu.translate(abort.pc, AccessKind::Fetch, privileged);
    cp15.prefetchAbort(t.ok ? std::uint32_t{kFaultTranslationSection} : t.fsr());
    if (t.ok) run_.board().diagnostics().unimplemented("cpu", fmt::format("a prefetch abort at {:#010x} that the tables "
                                                                    "do not explain", abort.pc));
    run_.enterException(Exception::PrefetchAbort, abort.pc + 4);
  } else {
    const auto fault = dataFault(abort.pc);
    if (fault) {
      cp15.dataAbort(fault->first, fault->second);
    } else {
      cp15.dataAbort(kFaultTranslationSection, 0);
      run_.board().diagnostics().unimplemented(
          "cpu", fmt::format("a data abort at {} that the tables do not explain", run_.board().describe(abort.pc)));
    }
    run_.enterException(Exception::DataAbort, abort.pc + 8);
  }
  afterException(std::nullopt, abort.pc);
}

// The data accesses of the instruction at `pc`, in the order the core
// makes them (an LDM's words from the lowest).
std::optional<EngineExceptions::DataAccess> EngineExceptions::dataAccess(std::uint32_t pc) {
  const auto reg = [this](int n) { return run_.cpu().reg(n); };
  const std::uint32_t cpsr = run_.cpu().cpsr();
  if (cpsr & kCpsrThumb) {
    const auto a = decodeThumbAccess(run_.thumbHalfword(pc), pc, reg);
    if (!a) return std::nullopt;
    return DataAccess{a->address, a->multiple ? a->length / 4 : 1, a->load, false, false};
  }
  const std::uint32_t insn = run_.fetch(pc);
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
std::uint32_t EngineExceptions::busFaultAddress(std::uint32_t pc) {
  const std::uint32_t bad = run_.board().busFaults().address();
  const auto access = dataAccess(pc);
  if (!access) return bad;
  Mmu& mmu = run_.board().mmu();
  for (std::uint32_t i = 0; i < access->count; ++i) {
    const auto physical = mmu.physical(access->at(i));
    if (physical && (*physical & ~3u) == (bad & ~3u)) return mmu.modified(access->at(i));
  }
  return mmu.modified(access->address);
}

// The accesses of the instruction in order (a swap's read before its
// write); the first the MMU refuses is the one the core reports. LDRT and
// STRT check User permissions.
std::optional<std::pair<std::uint32_t, std::uint32_t>> EngineExceptions::dataFault(std::uint32_t pc) {
  const auto access = dataAccess(pc);
  if (!access) return std::nullopt;
  Mmu& mmu = run_.board().mmu();
  const bool privileged = run_.cpu().mode() != Mode::User && !access->user;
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
void EngineExceptions::onSoftwareInterrupt(uc_engine* uc, std::uint32_t intno, void* self) {
  EngineExceptions& e = *static_cast<EngineExceptions*>(self);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  switch (intno) {
    case 2:
      e.swiReturn_ = pc;
      e.run_.requestService();
      return;
    case 3:  // a fetch fault comes at a block's start: the block before it has run
      e.run_.retireBlockAndFault();
      e.run_.code().charge(0);
      break;
    case 4:
      e.run_.retireThrough(pc);
      break;
    default:
      e.engineFault_ = fmt::format("the core raised exception {} at {}, which the board does not model", intno,
                                   e.run_.board().describe(pc));
      return e.run_.stopEngine(pc, true);
  }
  e.mmuAbort_ = MmuAbort{intno == 3, pc};
  e.run_.stopEngine(pc, false);
}

bool EngineExceptions::onBadAccess(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) {
  // Remember the access; returning false makes Unicorn stop with an error,
  // which handleEngineError turns into the abort.
  static_cast<EngineExceptions*>(self)->run_.board().busFaults().noteBadAccess(static_cast<std::uint32_t>(address), size);
  return false;
}

}  // namespace s3c2440
