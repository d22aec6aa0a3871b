// A run of the board with a GDB server beside it: the board runs freely
// until a client connects, stops while the client has it, and runs on when
// the client detaches or goes away. With `wait`, the core is held at reset
// until the first client continues it.
#pragma once

#include <cstdint>
#include <string>

#include "core/board.h"
#include "io/gdb/board_target.h"
#include "io/gdb/server.h"

namespace s3c2440::gdb {

struct GdbOptions {
  std::uint16_t port = 1234;  // 0: any free port (printed)
  bool wait = false;
  // monitor save FILE and monitor load FILE: the whole run to a state file
  // and back (they throw std::exception with the reason).
  StateFiles stateFiles;
  // Reverse execution: snapshots taken as the board runs under gdb.
  History history;
};

class GdbRun {
 public:
  // Listens at once and says where on standard error.
  GdbRun(Board& board, const RunLimits& limits, const GdbOptions& options);

  // Runs to the end: the time limit, a halt or fault outside a session, a
  // kill from gdb, or quit(). The stop says which.
  // `until` ends the free runs (none in a session) earlier than the limits
  // do: the web page's pause-at.
  Stop run(Time until = kNever);
  // Ends the run soon, in or out of a session (safe from a signal handler).
  void quit() {
    target_.quit();
    server_.quit();
  }
  std::uint16_t port() const { return server_.port(); }
  // A client has connected and waits for the board.
  bool clientWaiting() { return server_.clientWaiting(); }
  // The run ended with gdb's kill.
  bool killed() const { return killed_; }

 private:
  Stop stopHere(std::string message);

  Board& board_;
  RunLimits limits_;
  GdbOptions options_;
  BoardTarget target_;
  Server server_;
  bool killed_ = false;
};

}  // namespace s3c2440::gdb
