// Exact control of the core, for a debugger and for tests: run under limits,
// step one instruction, breakpoints at any number of addresses, watchpoints
// on reads, writes or both over any address range. Every stop says why,
// where and after how many instructions. Board time stands still between
// runs, and a run stepped instruction by instruction reaches the same state
// at the same instant as a free run stopped at the same count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/virtual_time.h"

namespace s3c2440 {

enum class StopReason { TimeLimit, InstructionLimit, Breakpoint, Watchpoint, Halted, Interrupted, Fault };
const char* stopReasonName(StopReason reason);

struct RunLimits {
  Time until = kNever;                             // stop at the first instruction boundary at or after this instant
  std::uint64_t instructions = ~std::uint64_t{0};  // stop after retiring exactly this many (in this run)
  std::optional<std::uint32_t> breakpoint;         // a breakpoint for this run only
  bool exitOnHalt = false;                         // stop when the core can never run again
  bool paced = false;                              // keep board time in step with the wall clock
};

enum class WatchKind { Read, Write, Access };

struct WatchHit {
  std::uint32_t address;  // the first byte of the access that touched the watched range
  unsigned size;          // bytes
  bool write;
  std::uint32_t pc;       // the accessing instruction
};

struct Stop {
  StopReason reason;
  std::string message;          // what happened, with addresses (faults, halts)
  std::uint32_t pc = 0;         // the next instruction to run
  std::uint64_t instructions = 0;  // retired since power-on
  Time time = 0;
  std::optional<WatchHit> watch;
};

class ExecutionControl {
 public:
  virtual ~ExecutionControl() = default;

  virtual Stop run(const RunLimits& limits) = 0;
  // Exactly one instruction. An interrupt due before it is entered first,
  // and the instruction is then the handler's first.
  virtual Stop step() = 0;
  // Asks a running run() to stop at the next instruction boundary it looks
  // at (within one block); safe from a signal handler and from another thread.
  virtual void requestStop() = 0;

  // A run that starts on a breakpoint leaves it first, as a debugger's continue does.
  virtual void addBreakpoint(std::uint32_t address) = 0;
  virtual void removeBreakpoint(std::uint32_t address) = 0;
  // The run stops after the instruction whose access touched [address, address + length).
  virtual void addWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;
  virtual void removeWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;

  // Called before each instruction runs, with its address and instant; null
  // removes it. Makes the core run instruction by instruction while set.
  virtual void setInstructionObserver(std::function<void(std::uint32_t pc, Time)> observer) = 0;
};

}  // namespace s3c2440
