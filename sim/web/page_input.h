// What the pages send: their messages parsed on the server's thread and
// queued, in the order they came from every client, for the run loop to
// take at one board-time instant. One message is one command:
//
//   key TEXT           TEXT's bytes (UTF-8) to UART0's receiver
//   press EINT0        a button held (its pin pulled low), and let go:
//   release EINT0        only the board's buttons (BoardView::kButtons)
//   watch GPB5         a pin added to the page's pins and trace, and taken off
//   unwatch GPB5
//   pause | continue | step | reset
//   pause-at TIME      hold the board at board time TIME (6s, 250ms), as a
//                        run's time limit stops it: at that instant exactly
//   speed real | speed fast
//
// The queue is bounded: past kMaxCommands commands, or kMaxKeyBytes keys
// not yet taken, a message is refused with a reply that says so.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/virtual_time.h"

namespace s3c2440::web {

struct PageCommand {
  enum Kind { Keys, Press, Release, Watch, Unwatch, Pause, PauseAt, Continue, Step, Reset, Speed } kind;
  std::string keys;  // Keys
  char port = 0;     // Press, Release, Watch, Unwatch
  int pin = 0;
  bool fast = false;  // Speed
  Time at = 0;        // PauseAt
};

class PageInput {
 public:
  static constexpr std::size_t kMaxCommands = 1024, kMaxKeyBytes = 4096;

  // Parses and queues a message; the error to answer, if any.
  std::optional<std::string> receive(std::string_view message);
  // Everything queued, in order (run-loop thread).
  std::vector<PageCommand> take();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PageCommand> queue_;
  std::size_t keyBytes_ = 0;
};

// The board's push buttons, by the names --press takes: the pin's port and number.
struct Button {
  const char* name;
  char port;
  int pin;
};
inline constexpr Button kButtons[] = {{"EINT0", 'F', 0},  {"EINT1", 'F', 1},  {"EINT2", 'F', 2},
                                      {"EINT3", 'F', 3},  {"EINT8", 'G', 0},  {"EINT11", 'G', 3},
                                      {"EINT13", 'G', 5}, {"EINT14", 'G', 6}, {"EINT15", 'G', 7},
                                      {"EINT19", 'G', 11}};

}  // namespace s3c2440::web
