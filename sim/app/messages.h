// What the emulator says goes to standard error.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace s3c2440 {

// Standard error is written with the C library and checked at the end: a
// failed write there (2>/dev/full, a closed stderr) must not become an
// exception on the way out.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), stderr);
}

}  // namespace s3c2440
