#include "web/web_run.h"

#include <fmt/format.h>

#include "web/json_text.h"

namespace s3c2440::web {
namespace {

constexpr auto kFramePeriod = std::chrono::microseconds(1'000'000 / WebRun::kFrameRate);

}  // namespace

WebRun::WebRun(Board& board, const WebOptions& options, SerialFeed& uart0, BuzzerMonitor& buzzer)
    : board_(board),
      assets_(options.assets),
      view_(board, uart0, buzzer),
      server_(options.port, assets_, options.limits,
              ServerHandlers{[this](std::string_view message) {
                               auto error = input_.receive(message);
                               board_.executor().hostInputArrived();
                               wake_.notify_all();
                               return error ? std::optional<std::string>(fmt::format(
                                                  "{{\"type\":\"error\",\"message\":{}}}", jsonString(*error)))
                                            : std::nullopt;
                             },
                             [this] { return view_.greeting(); }}) {
  // Always open: a page may press a button at any time, so a core that
  // waits for an event nothing has scheduled waits for it, and one that
  // waits with --fast does not run to the end of board time at once.
  // The page's commands (pause, step, reset, speed) put nothing on a line.
  hostInput_ = board.executor().addHostInput([this] { take(); return false; }, [] { return true; }, true);
  lastWall_ = std::chrono::steady_clock::now();
  lastBoard_ = board.now();
  // The board as it starts, for a page that connects before it runs (a
  // gdb that holds it at reset, a pty that waits for its client).
  server_.publish(view_.frame(FrameStatus{}));
  ticker_ = std::thread([this] { tick(); });
  fmt::print(stderr, "s3c2440-sim: web: the board's page is at http://127.0.0.1:{}/\n", server_.port());
}

WebRun::~WebRun() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  board_.executor().removeHostInput(hostInput_);
}

// While a page is connected, the run loop is asked for a frame every
// period of the wall clock, however fast or slow the board runs.
void WebRun::tick() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kFramePeriod, [this] { return ending_; })) {
    if (server_.clients() == 0) continue;
    board_.executor().hostInputArrived();
    wake_.notify_all();
  }
}

void WebRun::take() {
  for (const PageCommand& c : input_.take()) control(c);
  if (held_) return;
  Executor& executor = board_.executor();
  if (wantsBoard()) {  // pause, step, reset: done between runs
    stopIssued_ = true;
    board_.requestStop();
  }
  if (fast_ && executor.paced() == *fast_) executor.setPaced(!*fast_);
  paced_ = executor.paced();
  publish(false);
}

void WebRun::control(const PageCommand& c) {
  switch (c.kind) {
    case PageCommand::Pause: paused_ = true; break;
    case PageCommand::Continue: paused_ = false; break;
    case PageCommand::Step:
      paused_ = true;  // a step from a running board stops it first
      ++steps_;
      break;
    case PageCommand::Reset: ++resets_; break;
    case PageCommand::PauseAt:
      pauseAt_ = c.at;
      pauseAtChanged_ = true;
      break;
    case PageCommand::Speed: fast_ = c.fast; break;
    default: view_.apply(c);
  }
}

void WebRun::publish(bool force) {
  const auto wall = std::chrono::steady_clock::now();
  // The ticker asks once a period; a request that comes a little early
  // (the wait between two boundaries) still makes its frame.
  if (server_.clients() == 0 || (!force && wall - lastWall_ < kFramePeriod * 3 / 4)) return;
  const Time now = board_.now();
  const double seconds = std::chrono::duration<double>(wall - lastWall_).count();
  FrameStatus status;
  status.paused = held_ && paused_;
  status.paced = fast_ ? !*fast_ : paced_;
  status.speed = seconds > 0 ? toSeconds(now - lastBoard_) / seconds : 0;
  lastWall_ = wall;
  lastBoard_ = now;
  server_.publish(view_.frame(status));
}

Stop WebRun::run(const std::function<Stop(Time until)>& runner, const std::function<bool()>& debuggerWaiting) {
  for (;;) {
    stopIssued_ = pauseAtChanged_ = false;
    if (pauseAt_ && board_.now() >= *pauseAt_) pauseAt_.reset();  // an instant already past holds nothing
    Stop stop = runner(pauseAt_.value_or(kNever));
    const bool pauseAtReached = stop.reason == StopReason::TimeLimit && pauseAt_ && board_.now() >= *pauseAt_;
    if (pauseAtReached) {
      pauseAt_.reset();
      paused_ = true;
    } else if (stop.reason != StopReason::Interrupted || !stopIssued_ || quit_) {
      return stop;
    }
    if (!hold(debuggerWaiting)) return stop;
  }
}

bool WebRun::hold(const std::function<bool()>& debuggerWaiting) {
  held_ = true;
  bool goOn = true;
  for (;;) {
    for (const PageCommand& c : input_.take()) control(c);
    const bool changed = steps_ > 0 || resets_ > 0;
    for (; resets_ > 0; --resets_) board_.powerCycle();
    for (; steps_ > 0; --steps_) board_.control().step();
    publish(changed);
    if (!paused_) break;
    if (quit_) {
      goOn = false;
      break;
    }
    if (debuggerWaiting && debuggerWaiting()) {
      // gdb has the board now. Its arrival asked for a stop, which no run
      // took: a run of no instructions takes it, so that gdb's first
      // command does not stop at once.
      RunLimits none;
      none.instructions = 0;
      board_.run(none);
      paused_ = false;
      break;
    }
    if (board_.executor().stopRequested()) {  // Ctrl-A x, --stop-on-line: the run ends
      goOn = false;
      break;
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kFramePeriod, [this] { return ending_ || !input_.empty(); });
  }
  held_ = false;
  publish(true);
  return goOn;
}

}  // namespace s3c2440::web
