/*
 * A signal handler records the first signal and passes the stop on through file-level pointers,
 * which stopOnEndingSignals() sets and runEnded() clears. They are set before the handlers are
 * installed, so the first signal caught finds its target.
 */
#include "app/ending_signals.h"

#include <csignal>

#include <unistd.h>

#include "core/board.h"
#include "io/gdb/gdb_run.h"
#include "web/web_run.h"

namespace s3c2440 {
namespace {

Board* runningBoard = nullptr;
gdb::GdbRun* runningGdb = nullptr;
web::WebRun* runningWeb = nullptr;
volatile std::sig_atomic_t caughtSignal = 0;

void onSignal(int signal) {
  // Any first signal arms this: SIGTERM and then SIGINT also leaves with 130, with nothing
  // flushed. _exit() may be called in a handler, exit() may not.
  if (caughtSignal != 0 && signal == SIGINT) _exit(128 + SIGINT);
  if (caughtSignal == 0) caughtSignal = signal;
  if (runningWeb) runningWeb->quit();
  if (runningGdb) runningGdb->quit();
  else if (runningBoard) runningBoard->requestStop();
}

void catchEndingSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

void stopOnEndingSignals(Board& board, gdb::GdbRun* gdb, web::WebRun* web) {
  runningBoard = &board;
  runningGdb = gdb;
  runningWeb = web;
  catchEndingSignals();
}

void runEnded() {
  runningWeb = nullptr;
  runningGdb = nullptr;
  runningBoard = nullptr;
}

int endingSignal() { return caughtSignal; }

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

}  // namespace s3c2440
