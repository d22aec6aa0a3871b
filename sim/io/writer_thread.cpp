/*
 * Passes chunks to one worker thread through a queue under a single mutex. push() signals work_;
 * run() takes the oldest chunk, writes it unlocked and signals done_, where push() and drain()
 * wait. Emptied buffers come back through spare().
 */
#include "io/writer_thread.h"

#include <cerrno>
#include <utility>

#include "core/host_wait.h"

namespace s3c2440 {

// thread_ is declared last, so run() starts with every other member initialized.
WriterThread::WriterThread(std::FILE* file) : file_(file), thread_([this] { run(); }) {}

WriterThread::~WriterThread() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or run() could miss the notify and join() would hang.
    ending_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void WriterThread::push(std::string chunk) {
  std::unique_lock lock(mutex_);
  if (queue_.size() >= kDepth) {
    const HostWait mayBlock;  // the system holds the writes back
    done_.wait(lock, [this] { return queue_.size() < kDepth; });
  }
  queue_.push_back(std::move(chunk));
  lock.unlock();
  work_.notify_one();
}

std::string WriterThread::spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  std::string s = std::move(spares_.back());
  spares_.pop_back();
  return s;
}

void WriterThread::drain() {
  std::unique_lock lock(mutex_);
  if (queue_.empty() && !writing_) return;
  const HostWait mayBlock;
  // The last chunk leaves the queue before it is written, hence writing_.
  done_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void WriterThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return !queue_.empty() || ending_; });
    if (queue_.empty()) return;  // ending, with nothing left to write
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    // After a failure chunks are still taken, so push() and drain() cannot block forever. EIO
    // replaces an errno of 0, which would read as success.
    if (error() == 0 &&
        (std::fwrite(chunk.data(), 1, chunk.size(), file_) != chunk.size() || std::fflush(file_) != 0))
      error_.store(errno != 0 ? errno : EIO, std::memory_order_release);
    chunk.clear();
    lock.lock();
    writing_ = false;
    if (spares_.size() < kSpares) spares_.push_back(std::move(chunk));
    done_.notify_all();
  }
}

}  // namespace s3c2440
