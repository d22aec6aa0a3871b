// Marks a stretch in which the run loop waits on the host rather than
// emulating: a write the host holds back (a full pipe on standard output),
// a wait for the wall clock or for input. The run watchdog
// (core/run_watchdog.h) takes no such stretch for a hang, and the end of
// one for progress. Usable from any thread; two relaxed atomic operations.
#pragma once

#include <atomic>
#include <cstdint>

namespace s3c2440 {

class HostWait {
 public:
  HostWait() { active().fetch_add(1, std::memory_order_relaxed); }
  ~HostWait() {
    ended().fetch_add(1, std::memory_order_relaxed);
    active().fetch_sub(1, std::memory_order_relaxed);
  }
  HostWait(const HostWait&) = delete;
  HostWait& operator=(const HostWait&) = delete;

  static bool waiting() { return active().load(std::memory_order_relaxed) > 0; }
  static std::uint64_t waitsEnded() { return ended().load(std::memory_order_relaxed); }

 private:
  static std::atomic<int>& active() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<std::uint64_t>& ended() {
    static std::atomic<std::uint64_t> n{0};
    return n;
  }
};

}  // namespace s3c2440
