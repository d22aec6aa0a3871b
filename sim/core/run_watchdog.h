// A wall-clock watchdog of the run loop. The engine runs guest code on the
// run loop's thread and comes back to the executor at every block; should it
// not come back (an engine that loops inside itself), or the loop go round
// without board time moving, nothing on that thread can notice. This thread
// looks at the executor's progress every few milliseconds: when neither the
// instructions retired nor board time have moved for `limit` of wall time,
// while a run goes on and the loop is not waiting on the host, it reports
// where the core was (PC, mode, the block last entered) and asks the run to
// stop. If the run does not end within `grace`, the run loop is taken for
// stuck for good: the report is printed, the C streams flushed, and
// `stuck` runs: by default the process ends with kExitStatus (a fuzzer
// aborts instead, so that it keeps the input).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace s3c2440 {

class Executor;

class RunWatchdog {
 public:
  static constexpr int kExitStatus = 6;
  static constexpr std::chrono::milliseconds kDefaultLimit{2000}, kDefaultGrace{500};

  RunWatchdog(Executor& executor, std::FILE* report, std::chrono::milliseconds limit = kDefaultLimit,
              std::chrono::milliseconds grace = kDefaultGrace, std::function<void()> stuck = {});
  ~RunWatchdog();
  RunWatchdog(const RunWatchdog&) = delete;
  RunWatchdog& operator=(const RunWatchdog&) = delete;

  // The run stopped because the watchdog fired; the report says where.
  bool fired() const { return fired_; }
  const std::string& report() const { return report_; }

 private:
  void watch();
  std::string describeStall(std::chrono::milliseconds stalled) const;

  Executor& executor_;
  std::FILE* out_;
  std::chrono::milliseconds limit_, grace_;
  std::function<void()> stuck_;
  std::atomic<bool> fired_{false};
  std::string report_;  // written before fired_ is set
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace s3c2440
