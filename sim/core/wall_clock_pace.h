// A paced run keeps board time with the wall clock: board instant t of a
// run is due when as much wall-clock time has passed since the run began
// as board time has since its start.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/virtual_time.h"
#include "core/host_wait.h"

namespace s3c2440 {

class WallClockPace {
 public:
  void start(Time boardNow) {
    startNs_ = wallNanoseconds();
    startTime_ = boardNow;
  }

  // Waits until board instant `t` is due; false when `cutShort()` (a stop
  // request, host input) ended the wait first. The pace starts at the
  // board's time, which the core's own count can trail by the rest of a
  // block (a run stopped at a breakpoint after the PLL change): an instant
  // before the start is due at once, not 2^64 ps away.
  template <typename CutShort>
  bool waitFor(Time t, CutShort cutShort) const {
    if (t <= startTime_) return true;
    const HostWait waiting;
    while (!cutShort()) {
      const std::int64_t target = startNs_ + static_cast<std::int64_t>((t - startTime_) / kNanosecond);
      const std::int64_t ahead = target - wallNanoseconds();
      if (ahead <= 0) return true;
      // Host input (a key, the web page's request for a frame) waits at most this long.
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(ahead, 10'000'000)));
    }
    return false;
  }

  // The board instant the wall clock has reached, running `rate` times as
  // fast as board time (at the end of board time when that lies beyond).
  Time reached(std::uint64_t rate = 1) const {
    const auto wall = static_cast<Time>(std::max<std::int64_t>(0, wallNanoseconds() - startNs_)) * kNanosecond;
    return wall > (kEndOfTime - startTime_) / rate ? kEndOfTime : startTime_ + wall * rate;
  }

 private:
  static std::int64_t wallNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::int64_t startNs_ = 0;
  Time startTime_ = 0;
};

}  // namespace s3c2440
