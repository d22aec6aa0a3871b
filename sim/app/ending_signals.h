// SIGINT, SIGTERM and SIGHUP end the run at the next boundary the core
// reaches, with the summary and every output flushed, and the status the
// shell gives a process ended by that signal (128 + its number). A second
// SIGINT, for a user who does not want to wait, ends the process at once.
#pragma once

namespace s3c2440 {

class Board;
namespace gdb {
class GdbRun;
}
namespace web {
class WebRun;
}

// From now on an ending signal stops the board's run (or gdb's, when
// given), and ends a hold of the web page's.
void stopOnEndingSignals(Board& board, gdb::GdbRun* gdb, web::WebRun* web);
void runEnded();     // the run is over: a signal now only sets endingSignal()
int endingSignal();  // the first ending signal caught, or 0
const char* signalName(int signal);

}  // namespace s3c2440
