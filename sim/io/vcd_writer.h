// Value-change dump (IEEE 1364 VCD) of a few board signals, for GTKWave and
// other waveform viewers. Sources report changes in nearly, not strictly,
// increasing time order, so changes are buffered and written, sorted by time
// (stably: changes at one instant keep the order they were reported in),
// when the dump is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/virtual_time.h"

namespace s3c2440 {

class VcdWriter {
 public:
  // Opens (creates or truncates) `path` at once, so a bad path is refused
  // before a long run; throws std::runtime_error with the path and the
  // system's reason.
  explicit VcdWriter(std::string path);
  // Closes the dump at the last change reported, if close() was not called.
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // A signal of `width` bits (1-64), named without white space; only before
  // the first change. Its value is unknown (x) until its first change.
  int addSignal(std::string name, int width);
  // `signal` takes `value` at `when`; a value wider than the signal is refused.
  void change(int signal, Time when, std::uint64_t value);
  // Writes the dump, ending at `end` (or at the last change, if later).
  void close(Time end);

 private:
  struct Signal {
    std::string name;
    int width;
    std::string id;
  };
  struct Change {
    Time time;
    int signal;
    std::uint64_t value;
  };
  std::string valueText(const Signal& s, std::uint64_t value) const;
  void write(const std::string& text);
  [[noreturn]] void fail(const char* what, int error);

  std::string path_;
  std::FILE* file_ = nullptr;
  std::vector<Signal> signals_;
  std::vector<Change> changes_;
};

}  // namespace s3c2440
