// Messages about what the guest did that the board would not like, or that a
// model does not implement. They go to standard error with the virtual time
// and are kept, so tests can check that a misuse was reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"

namespace s3c2440 {

enum class Severity { Info, GuestError, Unimplemented };

struct Diagnostic {
  Time time;
  Severity severity;
  std::string source;  // the model, e.g. "uart0", "rtc", "cpu"
  std::string text;
};

class Diagnostics {
 public:
  explicit Diagnostics(const Scheduler& scheduler) : scheduler_(scheduler) {}

  void report(Severity severity, std::string_view source, std::string text);
  void guestError(std::string_view source, std::string text) {
    report(Severity::GuestError, source, std::move(text));
  }
  void unimplemented(std::string_view source, std::string text) {
    report(Severity::Unimplemented, source, std::move(text));
  }
  void info(std::string_view source, std::string text) {
    report(Severity::Info, source, std::move(text));
  }

  const std::vector<Diagnostic>& all() const { return all_; }
  bool contains(std::string_view fragment) const;
  void setEcho(bool echo) { echo_ = echo; }  // print to stderr (default on)

 private:
  const Scheduler& scheduler_;
  std::vector<Diagnostic> all_;
  bool echo_ = true;
};

}  // namespace s3c2440
