// The summary a run ends with, on standard error: why it stopped, board
// time, the clocks, each UART, sleep and the buzzer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/execution_control.h"

namespace s3c2440 {

class Board;
class BuzzerMonitor;

// What ended a run, beyond the board's own reason: for the summary's first line.
struct RunEnd {
  bool quitTyped = false;                  // Ctrl-A x
  std::optional<int> guestExit;            // semihosting's SYS_EXIT
  std::optional<std::string> lineSeen;     // --stop-on-line's line
  bool gdbKilled = false;
  bool outputFailed = false;               // a write failed: the run stopped there
  Time seconds = kNever, scriptStop = kNever;
  std::uint64_t instructions = 0;
};

// The summary's first words: what stopped the run, as the user asked for it.
std::string stopCause(const Stop& result, const RunEnd& end);
void printSummary(Board& board, const Stop& result, const std::string& cause, double hostSeconds,
                  BuzzerMonitor& buzzer);

}  // namespace s3c2440
