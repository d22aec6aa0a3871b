/*
 * Keeps each reported message with its virtual time, prints it to stderr while echo is on, and
 * lets callers search the kept texts.
 */
#include "core/diagnostics.h"

#include <fmt/format.h>

#include <cstdio>

namespace s3c2440 {

void Diagnostics::report(Severity severity, std::string_view source, std::string text) {
  // Indexed by the Severity value, so the order must match the enum: Info, GuestError,
  // Unimplemented.
  static constexpr const char* kLabel[] = {"", "guest error: ", "not modelled: "};
  if (echo_) {
    std::fputs(fmt::format("[{:.9f} s] {}: {}{}\n", toSeconds(scheduler_.now()), source,
                           kLabel[static_cast<int>(severity)], text)
                   .c_str(),
               stderr);
  }
  all_.push_back({scheduler_.now(), severity, std::string(source), std::move(text)});
}

bool Diagnostics::contains(std::string_view fragment) const {
  for (const auto& d : all_)
    if (d.text.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace s3c2440
