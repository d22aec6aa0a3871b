// The log of every peripheral access: virtual time, the PC of the basic
// block that made it (Unicorn reports the start of the block inside MMIO
// callbacks), address, register, width, value and direction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "virtual_time.h"

namespace s3c2440 {

struct AccessRecord {
  Time time;
  std::uint32_t pc;  // start of the basic block holding the access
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
