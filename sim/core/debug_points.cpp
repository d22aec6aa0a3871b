#include "core/debug_points.h"

#include <algorithm>

#include "core/board.h"
#include "core/executor.h"

namespace s3c2440 {

void DebugPoints::addBreakpoint(std::uint32_t address) {
  if (breakpoints_.count(address)) return;
  uc_hook hook;
  uc_hook_add(run_.cpu().engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onBreakpoint), this, address,
              address);
  breakpoints_[address] = hook;
  dropBreakpointCode(address);
}

void DebugPoints::removeBreakpoint(std::uint32_t address) {
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return;
  uc_hook_del(run_.cpu().engine(), it->second);
  breakpoints_.erase(it);
  dropBreakpointCode(address);
}

void DebugPoints::addRunBreakpoint(std::uint32_t address) {
  if (breakpoints_.count(address)) return;
  runBreakpoint_ = address;
  addBreakpoint(address);
}

void DebugPoints::removeRunBreakpoint() {
  if (!runBreakpoint_) return;
  removeBreakpoint(*std::exchange(runBreakpoint_, std::nullopt));
}

// The hook fires only in code translated after it was added (or removed).
// With the MMU on, the virtual address may have been translated under
// another mapping (another process) that a drop by address would miss: the
// whole buffer is flushed before the next run.
void DebugPoints::dropBreakpointCode(std::uint32_t address) {
  if (run_.board().mmu().enabled()) return run_.code().flushSoon();
  run_.code().drop(address, std::uint64_t{address} + 4);
}

void DebugPoints::onBreakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  Executor& run = static_cast<DebugPoints*>(self)->run_;
  const auto pc = static_cast<std::uint32_t>(address);
  if (run.engineStopping()) return;
  if (run.isRunStart(pc)) return;  // a run leaves the breakpoint it starts on
  run.stopBefore(pc, StopReason::Breakpoint);
}

void DebugPoints::addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return;
  Watchpoint w{address, length, kind, 0};
  watchingMmio_ = watchingMmio_ || run_.bus().maps(address, length);
  int types = 0;
  if (kind != WatchKind::Write) types |= UC_HOOK_MEM_READ;
  if (kind != WatchKind::Read) types |= UC_HOOK_MEM_WRITE;
  uc_hook_add(run_.cpu().engine(), &w.hook, types, reinterpret_cast<void*>(onWatchedAccess), this, address,
              address + length - 1);
  watchpoints_.push_back(w);
  setExactMode();
}

void DebugPoints::removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == watchpoints_.end()) return;
  uc_hook_del(run_.cpu().engine(), it->hook);
  watchpoints_.erase(it);
  watchingMmio_ = std::any_of(watchpoints_.begin(), watchpoints_.end(),
                              [&](const Watchpoint& w) { return run_.bus().maps(w.address, w.length); });
  setExactMode();
}

void DebugPoints::setInstructionObserver(std::function<void(std::uint32_t, Time)> observer) {
  instructionObserver_ = std::move(observer);
  setExactMode();
}

// Watchpoints and instruction observers need a look before every
// instruction: a hook on all code while any is set, none otherwise.
void DebugPoints::setExactMode() {
  const bool want = !watchpoints_.empty() || instructionObserver_;
  if (want == everyInstruction_.has_value()) return;
  if (want) {
    uc_hook hook;
    uc_hook_add(run_.cpu().engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onInstruction), this, 1, 0);
    everyInstruction_ = hook;
  } else {
    uc_hook_del(run_.cpu().engine(), *everyInstruction_);
    everyInstruction_.reset();
  }
  run_.code().dropAll();
}

void DebugPoints::onInstruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  DebugPoints& d = *static_cast<DebugPoints*>(self);
  Executor& run = d.run_;
  if (run.engineStopping()) return;
  const auto pc = static_cast<std::uint32_t>(address);
  if (d.watchHit_) {
    // The instruction that touched the watched range has completed.
    return run.stopBefore(pc, StopReason::Watchpoint, std::exchange(d.watchHit_, std::nullopt));
  }
  if (d.instructionObserver_) d.instructionObserver_(pc, run.instantOf(pc));
}

void DebugPoints::onWatchedAccess(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                                  void* self) {
  DebugPoints& d = *static_cast<DebugPoints*>(self);
  d.checkWatch(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE,
               d.run_.cpu().pc());
}

void DebugPoints::checkWatch(std::uint32_t address, unsigned size, bool write, std::uint32_t pc) {
  if (watchHit_) return;  // the first access of the instruction is the one reported
  for (const Watchpoint& w : watchpoints_) {
    const bool kindMatches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
    if (kindMatches && overlaps(address, size, w.address, w.length)) {
      watchHit_ = WatchHit{address, size, write, pc};
      return;
    }
  }
}

}  // namespace s3c2440
