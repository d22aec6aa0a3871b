// The log of every peripheral access: virtual time, the instruction that made
// it, address, register, width, value and direction. Time is that of the
// start of the instruction's basic block, as the run loop counts time by
// blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/virtual_time.h"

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
  // Also write each record as a line of text to `sink` (for --trace).
  void setSink(std::FILE* sink) { sink_ = sink; }
  bool active() const { return recording_ || sink_; }

  void add(const AccessRecord& record);
  const std::vector<AccessRecord>& records() const { return records_; }
  void clear() { records_.clear(); }

  static std::string format(const AccessRecord& record);

 private:
  bool recording_ = false;
  std::FILE* sink_ = nullptr;
  std::vector<AccessRecord> records_;
};

}  // namespace s3c2440
