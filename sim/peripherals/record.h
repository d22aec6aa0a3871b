// A record of what a model put out (the bytes on a UART's wire, the level
// changes of the pins), for tests and tools that look back at it. Models
// only stream to their listeners, so that a board running for days holds
// nothing it does not need; a record listens and keeps either everything
// (for a bounded run, as a test makes) or only the last `capacity` entries,
// counting all of them.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>

namespace s3c2440 {

template <typename Entry>
class Record {
 public:
  static constexpr std::size_t kEverything = std::numeric_limits<std::size_t>::max();

  explicit Record(std::size_t capacity = kEverything) : capacity_(capacity) {}
  Record(const Record&) = delete;  // a record is subscribed to its model by address
  Record& operator=(const Record&) = delete;

  void add(const Entry& entry) {
    if (capacity_ == 0) return void(++total_);
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.push_back(entry);
    ++total_;
  }

  // Back to when `total` entries had come: the later ones go (a test
  // starting again from a snapshot of its board).
  void backTo(std::uint64_t total) {
    while (total_ > total && !entries_.empty()) {
      entries_.pop_back();
      --total_;
    }
    if (total_ > total) total_ = total;
  }

  // The entries kept, oldest first: all of them unless more than `capacity` came.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  const Entry& at(std::size_t i) const { return entries_.at(i); }
  const Entry& front() const { return entries_.front(); }
  const Entry& back() const { return entries_.back(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  std::uint64_t total() const { return total_; }                     // every entry that came
  std::uint64_t dropped() const { return total_ - entries_.size(); }  // the oldest ones let go

 private:
  std::size_t capacity_;
  std::deque<Entry> entries_;
  std::uint64_t total_ = 0;
};

}  // namespace s3c2440
