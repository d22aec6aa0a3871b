// What the GDB server debugs: a core with registers, memory, breakpoints and
// watchpoints that runs until it stops. The board's adapter implements it;
// tests implement it with a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace s3c2440::gdb {

enum class Watch { Write, Read, Access };  // Z2, Z3, Z4

struct StopEvent {
  enum class Kind {
    Trap,         // a breakpoint, a finished step, or held at reset
    Watchpoint,   // `watch` says which access
    Interrupted,  // Ctrl-C, or a stop asked for by the emulator
    Halted,       // the core can never run again on its own
    Fault,        // something the board cannot do
    Ended,        // the run is over (its time limit): the session ends
    HistoryBegin, // going back, the start of the recorded history is reached
  };
  Kind kind;
  std::uint32_t pc = 0;
  struct Hit {
    Watch kind;
    std::uint32_t address;  // the watched address as gdb set it
  };
  std::optional<Hit> watch{};
  std::string message{};  // for Halted, Fault, Ended: what happened
};

// Thrown by a monitor command for bad arguments: the message goes to gdb.
struct MonitorError {
  std::string message;
};

struct MonitorCommand {
  std::string name;
  std::string usage;    // "NAME" for `regs NAME`
  std::string summary;  // one line for `monitor help`
  std::function<std::string(std::string_view args)> run;  // the text gdb prints
};

class Target {
 public:
  virtual ~Target() = default;

  // Registers by the numbers of the target description (target_description.h);
  // the caller passes only numbers it describes.
  virtual std::uint32_t readRegister(int regno) = 0;
  virtual void writeRegister(int regno, std::uint32_t value) = 0;

  // False when any byte of the range is unmapped; nothing is written then.
  virtual bool readMemory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual bool writeMemory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;

  // False when the target cannot set it (the reason goes to gdb as an error).
  virtual bool addBreakpoint(std::uint32_t address) = 0;
  virtual bool removeBreakpoint(std::uint32_t address) = 0;
  virtual bool addWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) = 0;
  virtual bool removeWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) = 0;

  // One instruction, at once (never waiting for the wall clock), or until
  // something stops the core; both block.
  virtual StopEvent step() = 0;
  virtual StopEvent resume() = 0;
  // Reverse execution: one instruction back, or back to the last breakpoint
  // or watchpoint hit before here. Nullopt when the target keeps no history.
  virtual bool reversible() const { return false; }
  virtual std::optional<StopEvent> reverseStep() { return std::nullopt; }
  virtual std::optional<StopEvent> reverseContinue() { return std::nullopt; }
  // Makes a running step()/resume() return Interrupted soon; safe from any thread.
  virtual void interrupt() = 0;

  // gdb is gone (detached or disconnected): its breakpoints and watchpoints go too.
  virtual void detached() = 0;

  // The `monitor` commands beyond `help`.
  virtual std::vector<MonitorCommand> monitorCommands() = 0;
};

}  // namespace s3c2440::gdb
