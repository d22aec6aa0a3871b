/*
 * Passes each access record to memory, to a text sink or to both, formatting it as one line.
 */
#include "core/access_log.h"

#include <fmt/format.h>

namespace s3c2440 {

void AccessLog::add(const AccessRecord& record) {
  if (recording_) records_.push_back(record);
  if (sink_) sink_(format(record).append("\n"));
}

std::string AccessLog::formatTime(Time time) { return fmt::format("{:16.9f}", toSeconds(time)); }

std::string AccessLog::format(const AccessRecord& r) {
  // Width is shown in bits: a 2-byte write gives W16, a 1-byte read R8.
  return fmt::format("{} pc={:08x} {}{:<2} {:08x} {:<10} {} {:#010x}", formatTime(r.time), r.pc,
                     r.write ? 'W' : 'R', r.width * 8, r.address, r.name ? r.name : "?",
                     r.write ? "<-" : "->", r.value);
}

}  // namespace s3c2440
