// What a debugger or a tracer sets on the core: breakpoints, watchpoints
// and the instruction observer, with the engine hooks that make each stop
// the run (or report) at its exact instruction.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/execution_control.h"

namespace s3c2440 {

class Executor;

// Whether [a, a + aLength) and [b, b + bLength) share an address.
inline bool overlaps(std::uint32_t a, std::uint32_t aLength, std::uint32_t b, std::uint32_t bLength) {
  return a - b < bLength || b - a < aLength;
}

class DebugPoints {
 public:
  explicit DebugPoints(Executor& run) : run_(run) {}
  DebugPoints(const DebugPoints&) = delete;
  DebugPoints& operator=(const DebugPoints&) = delete;

  void addBreakpoint(std::uint32_t address);
  void removeBreakpoint(std::uint32_t address);
  bool breakpointAt(std::uint32_t pc) const { return breakpoints_.count(pc) != 0; }
  // A run's own breakpoint (RunLimits::breakpoint), gone when the run ends;
  // one already set stays.
  void addRunBreakpoint(std::uint32_t address);
  void removeRunBreakpoint();

  void addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  // An access the engine's memory hooks do not see (a peripheral's): the
  // first access of an instruction that touches a watched range is its hit.
  void checkWatch(std::uint32_t address, unsigned size, bool write, std::uint32_t pc);
  bool watchingMmio() const { return watchingMmio_; }
  std::optional<WatchHit> takeWatchHit() { return std::exchange(watchHit_, std::nullopt); }
  bool watchHit() const { return watchHit_.has_value(); }

  void setInstructionObserver(std::function<void(std::uint32_t, Time)> observer);
  // A hook runs before every instruction (watchpoints, an observer): the PC
  // the engine holds is then the running instruction's.
  bool everyInstruction() const { return everyInstruction_.has_value(); }
  // Nothing watches the core instruction by instruction.
  bool none() const { return breakpoints_.empty() && watchpoints_.empty() && !instructionObserver_; }

  void afterReset() { watchHit_.reset(); }

 private:
  struct Watchpoint {
    std::uint32_t address, length;
    WatchKind kind;
    uc_hook hook;
  };
  static void onBreakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onInstruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void onWatchedAccess(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t value, void* self);
  void dropBreakpointCode(std::uint32_t address);
  void setExactMode();

  Executor& run_;
  std::map<std::uint32_t, uc_hook> breakpoints_;
  std::optional<std::uint32_t> runBreakpoint_;
  std::vector<Watchpoint> watchpoints_;
  bool watchingMmio_ = false;
  std::optional<WatchHit> watchHit_;
  std::function<void(std::uint32_t, Time)> instructionObserver_;
  std::optional<uc_hook> everyInstruction_;
};

}  // namespace s3c2440
