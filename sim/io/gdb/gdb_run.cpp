#include "io/gdb/gdb_run.h"

#include <fmt/format.h>

namespace s3c2440::gdb {

Stop GdbRun::stopHere(std::string message) {
  return Stop{StopReason::Interrupted, std::move(message), board_.cpu().pc(), board_.instructionsRetired(),
              board_.now(), {}};
}

GdbRun::GdbRun(Board& board, const RunLimits& limits, const GdbOptions& options)
    : board_(board),
      limits_(limits),
      options_(options),
      target_(board, limits, options.stateFiles, options.history),
      server_(target_, options.port, [&board] { board.requestStop(); }) {
  fmt::print(stderr, "s3c2440-sim: gdb: listening on 127.0.0.1:{}{}\n", server_.port(),
             options.wait ? "; the core is held at reset until gdb continues it" : "");
}

Stop GdbRun::run(Time until) {
  RunLimits free = limits_;
  free.until = std::min(free.until, until);
  StopEvent at{StopEvent::Kind::Trap, board_.cpu().pc()};
  if (options_.wait && !server_.waitForClient()) return stopHere("stopped before gdb connected");
  options_.wait = false;  // a run that goes on after a hold (the web page's) waits no more
  for (;;) {
    if (server_.clientWaiting()) {
      switch (server_.serve(at)) {
        case Server::End::Detached:
        case Server::End::Disconnected: break;  // the board runs on
        case Server::End::Killed:
          killed_ = true;
          return stopHere("gdb killed the program");
        case Server::End::Exited: return target_.lastStop();
        case Server::End::Quit: return stopHere({});
      }
      // The stop asked for when the client connected may still be pending
      // (it came while no run was going): let a run of no instructions take it.
      RunLimits none = limits_;
      none.instructions = 0;
      board_.run(none);
      at = StopEvent{StopEvent::Kind::Interrupted, board_.cpu().pc()};
      continue;  // a client may have come meanwhile
    }
    if (target_.quitting()) return stopHere({});
    const Stop s = board_.run(free);
    // Stopped for a client that connected: serve it. Any other stop request
    // (a signal, Ctrl-A x, --stop-on-line) ends the run.
    if (s.reason == StopReason::Interrupted && !target_.quitting() && server_.clientWaiting()) {
      at = StopEvent{StopEvent::Kind::Interrupted, s.pc};
      continue;
    }
    return s;
  }
}

}  // namespace s3c2440::gdb
