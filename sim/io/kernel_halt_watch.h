// Watches UART0 for the line a Linux kernel prints as it halts the machine:
// "reboot: System halted" (a power-off on a board without a power switch
// the kernel knows, as here) or "reboot: Power down". The core halting for
// good after it is the kernel's power-off; halting without it is a fault.
#pragma once

#include <optional>
#include <string>

#include "base/state_io.h"

namespace s3c2440 {

class Uart;

class KernelHaltWatch {
 public:
  explicit KernelHaltWatch(Uart& console);

  // The announcement when it is the last line the console sent.
  const std::optional<std::string>& announced() const { return announced_; }

  void state(StateIo& io) {
    io(line_);
    io(announced_);
  }

 private:
  void take(char c);

  std::string line_;
  std::optional<std::string> announced_;
};

}  // namespace s3c2440
