/*
 * A second thread looks at the executor every 10 ms and ends a run that stands still. Once the
 * stall reaches the limit it records where the loop is and requests a stop; if the loop is still
 * running after the grace period, the whole process exits.
 */
#include "core/run_watchdog.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/executor.h"
#include "core/host_wait.h"

namespace s3c2440 {
namespace {

constexpr std::chrono::milliseconds kLook{10};

}  // namespace

// Members initialise in declaration order, so thread_ must come after everything watch() uses.
RunWatchdog::RunWatchdog(Executor& executor, std::FILE* report, std::chrono::milliseconds limit,
                         std::chrono::milliseconds grace, std::function<void()> stuck)
    : executor_(executor), out_(report), limit_(limit), grace_(grace), stuck_(std::move(stuck)),
      thread_([this] { watch(); }) {}

RunWatchdog::~RunWatchdog() {
  {
    // Set under the mutex, so watch() cannot miss the wake-up between testing ending_ and going to
    // sleep.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RunWatchdog::watch() {
  using Clock = std::chrono::steady_clock;
  Executor::Progress last = executor_.progress();
  std::uint64_t waits = HostWait::waitsEnded();
  Clock::time_point since = Clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kLook, [this] { return ending_; })) {
    const Executor::Progress now = executor_.progress();
    const std::uint64_t waitsNow = HostWait::waitsEnded();
    const Clock::time_point t = Clock::now();
    // Comparing the count of ended waits catches a host wait that began and ended between two
    // looks.
    if (!executor_.running() || HostWait::waiting() || now != last || waitsNow != waits) {
      last = now;
      waits = waitsNow;
      since = t;
      continue;
    }
    const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(t - since);
    if (stalled < limit_) continue;
    // Described before the stop request, while the loop is still where it stalled.
    report_ = describeStall(stalled);
    fired_ = true;
    executor_.requestStop();
    // A loop that still reaches a boundary stops there and ends the run as
    // any stop does; one that does not is beyond reach from here.
    if (wake_.wait_for(lock, grace_, [this] { return ending_ || !executor_.running(); })) return;
    std::fputs(fmt::format("\ns3c2440-sim: error: {}\ns3c2440-sim: the run loop did not stop within {} ms of "
                           "being asked: ending the process\n",
                           report_, grace_.count())
                   .c_str(),
               out_);
    std::fflush(nullptr);
    // Runs on the watchdog's own thread with mutex_ held, so destroying the watchdog here would
    // deadlock.
    if (stuck_) stuck_();
    // Skips static destructors and stdio flushing, hence the fflush above.
    _exit(kExitStatus);
  }
}

std::string RunWatchdog::describeStall(std::chrono::milliseconds stalled) const {
  return fmt::format("the run loop has made no progress for {:.1f} s of wall time, board time standing at {:.9f} s, "
                     "{} instructions retired: {}",
                     stalled.count() / 1000.0, toSeconds(executor_.progress().time), executor_.progress().retired,
                     executor_.whereNow());
}

}  // namespace s3c2440
