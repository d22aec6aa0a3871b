// A run's state as a state file carries it: the board's snapshot, and what
// feeds the board from outside it (the serial lines into its UARTs, the
// input script's position, the watch for a kernel's power-off line). A run
// loaded from a file is set up as the run that saved it was (the same
// image, script and ports), then takes the board's part, and the rest once
// its owners exist.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/board.h"
#include "io/board_recorders.h"
#include "io/buzzer_monitor.h"
#include "io/input_script.h"
#include "io/kernel_halt_watch.h"
#include "io/serial_feed.h"

namespace s3c2440 {

struct RunOwners {
  std::array<SerialFeed*, Uart::kChannels> feeds;
  ScriptRunner& script;
  KernelHaltWatch* powerOff;  // null unless the run boots Linux
  BuzzerMonitor& buzzer;      // what the summary says of the buzzer
  BoardRecorders& recorders;  // when the --vcd and --wav files next hear the time
};

// A run's state in memory, its memory pages shared with the snapshot it was
// taken against (automatic snapshots for reverse execution).
struct RunSnapshot {
  Snapshot board;
  std::vector<std::uint8_t> owners;
};

class RunState {
 public:
  static std::vector<std::uint8_t> save(Board& board, const RunOwners& owners);
  static RunSnapshot take(Board& board, const RunOwners& owners, const Snapshot* since);
  static void restore(Board& board, const RunOwners& owners, const RunSnapshot& snapshot);
  // Splits a saved run; throws StateError when it is not one.
  explicit RunState(Board& board, std::span<const std::uint8_t> saved);
  void restoreBoard(Board& board) const { board.restore(board_); }
  void restoreOwners(Board& board, const RunOwners& owners) const;

 private:
  Snapshot board_;
  std::vector<std::uint8_t> owners_;
};

}  // namespace s3c2440
