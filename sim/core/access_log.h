// The log of every peripheral access: virtual time, the instruction that made
// it, address, register, width, value and direction. Time is that of the
// start of the instruction's basic block, as the run loop counts time by
// blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/virtual_time.h"

namespace s3c2440 {

struct AccessRecord {
  Time time;
  std::uint32_t pc;  // the accessing instruction
  std::uint32_t address;
  std::uint32_t value;
  std::uint8_t width;  // bytes
  bool write;
  const char* name;  // register name, or null where the block has none
};

class AccessLog {
 public:
  // Keep records in memory (for tests).
  void setRecording(bool on) { recording_ = on; }
  // Also hand each record as a line of text, with its newline, to `sink` (for --trace).
  void setSink(std::function<void(const std::string& line)> sink) { sink_ = std::move(sink); }
  bool active() const { return recording_ || sink_; }

  void add(const AccessRecord& record);
  const std::vector<AccessRecord>& records() const { return records_; }
  void clear() { records_.clear(); }
  void backTo(std::size_t count) {  // the first `count` records kept, the later ones dropped
    if (count < records_.size()) records_.resize(count);
  }

  static std::string format(const AccessRecord& record);
  // A trace line's board time, in seconds to the nanosecond, right-aligned:
  // the instruction trace's lines use it too, so that both files line up.
  static std::string formatTime(Time time);

 private:
  bool recording_ = false;
  std::function<void(const std::string&)> sink_;
  std::vector<AccessRecord> records_;
};

}  // namespace s3c2440
