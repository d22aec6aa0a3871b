#include "io/kernel_halt_watch.h"

#include <array>
#include <string_view>

#include "peripherals/uart.h"

namespace s3c2440 {
namespace {

// kernel/reboot.c's messages, with the prefix it prints them under.
constexpr std::array<std::string_view, 2> kAnnouncements{"reboot: System halted", "reboot: Power down"};
constexpr std::size_t kLongestLine = 256;  // past this a line is no announcement

}  // namespace

KernelHaltWatch::KernelHaltWatch(Uart& console) {
  console.addTransmitListener([this](std::uint8_t byte, Time) { take(static_cast<char>(byte)); });
}

void KernelHaltWatch::take(char c) {
  if (c == '\r') return;
  if (c != '\n') {
    if (line_.size() < kLongestLine) line_.push_back(c);
    return;
  }
  announced_.reset();
  for (std::string_view a : kAnnouncements)
    if (line_.find(a) != std::string::npos) announced_ = line_;
  line_.clear();
}

}  // namespace s3c2440
