// The board as the GDB server's target: registers of the core, memory as a
// debugger sees it (flash writable, peripheral registers read without side
// effects), breakpoints and watchpoints on the execution control, and the
// monitor commands (time, reset, clocks, regs, banked).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <set>
#include <tuple>

#include "core/board.h"
#include "io/gdb/target.h"
#include "io/gdb/timeline.h"

namespace s3c2440::gdb {

struct StateFiles {
  std::function<void(const std::string& path)> save, load;
};

// Reverse execution: how the run is snapshotted, and the memory its history may hold (0: none).
struct History {
  TimelineHooks hooks;
  std::uint64_t memory = Timeline::kDefaultMemory;
};

class BoardTarget final : public Target {
 public:
  // `limits` bound every continue (a --seconds limit ends the session).
  BoardTarget(Board& board, const RunLimits& limits, StateFiles stateFiles = {}, History history = {});

  std::uint32_t readRegister(int regno) override;
  void writeRegister(int regno, std::uint32_t value) override;
  bool readMemory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool writeMemory(std::uint32_t address, std::span<const std::uint8_t> data) override;
  bool addBreakpoint(std::uint32_t address) override;
  bool removeBreakpoint(std::uint32_t address) override;
  bool addWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) override;
  bool removeWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) override;
  StopEvent step() override;
  StopEvent resume() override;
  bool reversible() const override { return timeline_.enabled(); }
  std::optional<StopEvent> reverseStep() override;
  std::optional<StopEvent> reverseContinue() override;
  void interrupt() override;
  void detached() override;
  std::vector<MonitorCommand> monitorCommands() override;

  // The emulator itself asks the run to end (a signal): safe from a signal handler.
  void quit() {
    quit_ = true;
    board_.requestStop();
  }
  bool quitting() const { return quit_; }
  // The last stop of the core under gdb.
  const Stop& lastStop() const { return last_; }

  // The monitor commands' text, apart from gdb (tests call them too).
  std::string timeReport();
  std::string clocksReport();
  std::string registersReport(std::string_view blockName);
  std::string bankedReport();
  std::string reset();
  std::string saveState(std::string_view path);
  std::string loadState(std::string_view path);
  Timeline& timeline() { return timeline_; }

 private:
  static void withStateFile(std::string_view path, const std::function<void(const std::string&)>& action,
                            const char* command);
  StopEvent run(bool step);
  StopEvent toEvent(const Stop& stop, bool interruptedByGdb);
  StopEvent back(const std::optional<Stop>& stop);

  Board& board_;
  RunLimits limits_;
  StateFiles stateFiles_;
  Timeline timeline_;
  Stop last_{StopReason::Breakpoint, {}, 0, 0, 0, {}};
  std::set<std::uint32_t> breakpoints_;
  std::multiset<std::tuple<std::uint32_t, std::uint32_t, Watch>> watchpoints_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> quit_{false};
};

}  // namespace s3c2440::gdb
