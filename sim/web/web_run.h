// A run of the board with its page served beside it (--web PORT): the
// server on its own thread, the page's input taken by the run loop at
// board-time instants like the serial ports' (Executor::addHostInput),
// and frames made there at most kFrameRate times a wall-clock second while
// a page is connected. The run loop never waits for a page.
//
// The page's pause, step and reset hold the board between runs, as a
// debugger does: the run is stopped at the next boundary, and while the
// board is held its time stands still, a step runs one instruction and a
// reset power-cycles it. A gdb that connects meanwhile takes the board
// (the page then shows it running again once gdb lets it go); a signal or
// Ctrl-A x ends the run as ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/board.h"
#include "io/buzzer_monitor.h"
#include "io/serial_feed.h"
#include "web/board_view.h"
#include "web/page_input.h"
#include "web/web_assets.h"
#include "web/web_server.h"

namespace s3c2440::web {

struct WebOptions {
  std::uint16_t port = 0;  // 0: any free port (printed)
  std::filesystem::path assets = WebAssets::besideProgram();
  ServerLimits limits;
};

class WebRun {
 public:
  static constexpr int kFrameRate = 30;

  // Listens at once and prints the page's address on standard error.
  WebRun(Board& board, const WebOptions& options, SerialFeed& uart0, BuzzerMonitor& buzzer);
  ~WebRun();
  WebRun(const WebRun&) = delete;
  WebRun& operator=(const WebRun&) = delete;

  // Runs `runner` (the run as it would be without the page, up to the
  // board time it is given: the page's pause-at, or kNever) and again after
  // each time the page held the board, until it ends for another reason.
  // `debuggerWaiting` says whether a gdb wants the board.
  Stop run(const std::function<Stop(Time until)>& runner, const std::function<bool()>& debuggerWaiting);
  // Ends a hold soon (safe from a signal handler).
  void quit() { quit_ = true; }
  std::uint16_t port() const { return server_.port(); }

 private:
  void take();  // run-loop thread, at a boundary
  void control(const PageCommand& command);
  bool wantsBoard() const { return paused_ || steps_ > 0 || resets_ > 0 || pauseAtChanged_; }
  bool hold(const std::function<bool()>& debuggerWaiting);  // false when the run must end
  void publish(bool force);
  void tick();

  Board& board_;
  WebAssets assets_;
  PageInput input_;
  BoardView view_;
  WebServer server_;
  std::size_t hostInput_ = 0;

  // The page's controls, on the run loop's thread.
  bool paused_ = false, held_ = false, stopIssued_ = false;
  int steps_ = 0, resets_ = 0;
  std::optional<Time> pauseAt_;  // the page's pause-at, until the run reaches it
  bool pauseAtChanged_ = false;  // the run goes on with the new instant as its limit
  std::optional<bool> fast_;  // the speed the page asked for, if it did
  bool paced_ = false;        // the pace of the latest run, for the frames made while held
  std::atomic<bool> quit_{false};

  std::chrono::steady_clock::time_point lastWall_;
  Time lastBoard_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;  // a command came, or a frame is due
  bool ending_ = false;
  std::thread ticker_;
};

}  // namespace s3c2440::web
