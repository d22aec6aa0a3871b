// A thread that writes chunks of bytes to a file in the order they are
// given, so the run loop does not wait for the system to take them: a busy
// dump (the core's mode in a loop of mode switches) writes over a hundred
// megabytes a second, and the system's copying of them took a third as much
// time as running the guest. At most kDepth chunks wait; a caller that
// finds them all waiting waits too, so the memory is bounded and a slow
// file holds the run back as it did before. Each chunk is flushed to the
// system once written. The first failure is kept (as an errno value) and
// what follows it is dropped; the owner reports it on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace s3c2440 {

class WriterThread {
 public:
  static constexpr std::size_t kDepth = 16;
  static constexpr std::size_t kSpares = 2;  // written buffers kept for reuse, their room allocated

  // `file` stays the caller's; it is not touched outside write() calls of
  // this thread until drain() returns or the destructor has run.
  explicit WriterThread(std::FILE* file);
  // Writes what waits, then ends the thread.
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Queues `chunk` to be written, waiting while kDepth chunks wait.
  void push(std::string chunk);
  // An empty buffer for the next chunk: one already written, its room kept.
  std::string spare();
  // Returns once every chunk queued is written.
  void drain();
  // The errno of the first write that failed, 0 if none did.
  int error() const { return error_.load(std::memory_order_acquire); }

 private:
  void run();

  std::FILE* file_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<std::string> queue_;
  std::vector<std::string> spares_;
  bool writing_ = false, ending_ = false;
  std::atomic<int> error_{0};
  std::thread thread_;
};

}  // namespace s3c2440
