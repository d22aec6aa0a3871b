#include "core/code_hooks.h"

#include "core/board.h"
#include "core/cp15.h"
#include "core/executor.h"
#include "core/mmu.h"

namespace s3c2440 {

// The engine reports every block it translates; one holding such an
// instruction not hooked yet is translated again once the hook is there.
bool CodeHooks::watch(std::uint32_t address, std::uint32_t size, bool thumb) {
  bool added = false;
  const unsigned width = thumb ? 2 : 4;
  for (std::uint32_t at = address; at - address + width <= size; at += width) {
    bool watch;
    if (thumb) {
      const std::uint16_t h = run_.thumbHalfword(at);
      watch = isBlxSuffix(h) || (isBlPrefix(h) && !isBlSuffix(run_.thumbHalfword(at + 2)));
    } else {
      const std::optional<Cp15Transfer> t = Cp15::decode(run_.fetch(at));
      watch = t && Cp15::handling(*t) != Cp15Handling::Engine;
    }
    if (!watch || hooks_.count(at)) continue;
    uc_hook hook;
    uc_hook_add(run_.cpu().engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onWatchedInstruction), this, at, at);
    hooks_[at] = hook;
    added = true;
  }
  return added;
}

void CodeHooks::forgetAll() {
  for (const auto& [at, hook] : hooks_) uc_hook_del(run_.cpu().engine(), hook);
  hooks_.clear();
}

void CodeHooks::onWatchedInstruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  CodeHooks& hooks = *static_cast<CodeHooks*>(self);
  if (hooks.run_.engineStopping()) return;
  const auto pc = static_cast<std::uint32_t>(address);
  if (hooks.run_.cpu().cpsr() & kCpsrThumb) hooks.thumbBranchLink(pc);
  else hooks.coprocessorTransfer(pc);
}

// ARMv4T's BL is two instructions: the prefix sets LR to PC + 4 + its
// offset << 12, the suffix branches. A prefix runs on its own; a BLX suffix
// (H = 01) is undefined.
void CodeHooks::thumbBranchLink(std::uint32_t pc) {
  const std::uint16_t h = run_.thumbHalfword(pc);
  std::uint32_t at = pc;
  if (isBlPrefix(h)) {
    const auto offset = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(h) << 21) >> 9);
    run_.cpu().setReg(14, pc + 4 + offset);
    run_.retireThrough(pc);
    at = pc + 2;
    if (!isBlxSuffix(run_.thumbHalfword(at))) return run_.stopEngine(at, true);  // on to the next instruction
    run_.retire(1);
  } else if (!isBlxSuffix(h)) {
    return;  // (rewritten code: its translation is dropped)
  } else {
    run_.retireThrough(pc);
  }
  run_.exceptions().undefinedInstruction(at, run_.thumbHalfword(at), 2);
  run_.stopEngine(run_.cpu().pc(), true);
  run_.exceptions().undefinedInHook(at);
}

void CodeHooks::coprocessorTransfer(std::uint32_t pc) {
  const std::uint32_t insn = run_.fetch(pc);
  const std::optional<Cp15Transfer> t = Cp15::decode(insn);
  if (!t || !conditionPasses(insn, run_.cpu().cpsr())) return;  // (rewritten code: its translation is dropped)
  switch (Cp15::handling(*t)) {
    case Cp15Handling::Engine: return;
    case Cp15Handling::Control:
      run_.controlWritten();
      run_.board().mmu().flush();
      return run_.requestService();
    case Cp15Handling::Mmu: return run_.board().mmu().flush();
    case Cp15Handling::Wait:
      run_.retireThrough(pc);  // the wait-for-interrupt itself; the core then idles after it
      run_.power().enterIdle();
      return run_.stopEngine(pc + 4, true);
    case Cp15Handling::Code:
      // Code the guest wrote runs once the instruction cache is
      // invalidated, as on the core. The engine's own detection of
      // rewritten code misses some writes: Linux's decompressor writes the
      // kernel over its own first blocks (with the MMU and caches on), and
      // the kernel then ran the decompressor's old translations (a small
      // program that rewrites a translated block, with the MMU on or off,
      // is seen; the cause inside the engine was not found). So the
      // translations go too: a line's by its address, else all.
      run_.retireThrough(pc);
      if (t->crm == 5 && t->opc2 == 1) {
        const std::uint32_t line = run_.cpu().reg(static_cast<int>(t->rd)) & ~31u;
        run_.code().dropAfterRun(line, line + 32);
      } else {
        run_.code().flushSoon();
      }
      return run_.stopEngine(pc + 4, false);
    case Cp15Handling::Here: break;
  }
  // Done here; the engine goes on past the instruction once it has stopped
  // (a jump inside the engine could leave a run's end inside the block behind).
  Cp15& cp15 = run_.board().cp15();
  if (t->read) {
    const std::uint32_t value = cp15.read(*t);
    if (t->rd == 15) run_.cpu().setCpsr((run_.cpu().cpsr() & 0x0FFFFFFF) | (value & 0xF0000000));  // MRC to r15 sets the flags
    else run_.cpu().setReg(static_cast<int>(t->rd), value);
  } else {
    cp15.write(*t, t->rd == 15 ? pc + 8 : run_.cpu().reg(static_cast<int>(t->rd)));
  }
  run_.retireThrough(pc);
  run_.stopEngine(pc + 4, true);
}

}  // namespace s3c2440
