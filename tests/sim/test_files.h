// Files the unit tests write and read back: a path in the test's temporary
// directory, and a file's whole contents.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace s3c2440 {

inline std::string tempPath(const std::string& name) { return ::testing::TempDir() + name; }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace s3c2440
