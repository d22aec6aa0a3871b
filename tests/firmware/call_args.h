// Arguments of a call into the firmware, laid out as the ARM procedure call
// standard passes them with no floating-point registers (variadic arguments
// included): one sequence of words, r0-r3 first and then the stack upwards
// from an 8-byte aligned sp, in which every 64-bit value (long long, double,
// and long double, which is a double on this target) starts at an even word,
// low word first. A word skipped for that alignment stays unused: a later
// 32-bit argument does not go back into it.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace s3c2440::testing {

class CallArgs {
 public:
  static constexpr std::uint32_t kPadding = 0x0BADF00D;  // the unused word before a misaligned 64-bit value

  CallArgs& word(std::uint32_t value) {
    words_.push_back(value);
    return *this;
  }
  CallArgs& dword(std::uint64_t value) {
    if (words_.size() % 2 != 0) words_.push_back(kPadding);
    words_.push_back(static_cast<std::uint32_t>(value));
    words_.push_back(static_cast<std::uint32_t>(value >> 32));
    return *this;
  }
  CallArgs& real(double value) { return dword(std::bit_cast<std::uint64_t>(value)); }

  const std::vector<std::uint32_t>& words() const { return words_; }

 private:
  std::vector<std::uint32_t> words_;
};

}  // namespace s3c2440::testing
