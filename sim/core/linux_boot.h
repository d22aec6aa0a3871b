// Starts a Linux kernel on the board as a boot loader in flash would (and as
// QEMU's -kernel does): the kernel (zImage or Image) at SDRAM + 0x8000, the
// initrd at SDRAM + 32 MiB, the ATAG list at SDRAM + 0x100; the clocks, the
// SDRAM controller and UART0 set up, the watchdog stopped; the core in
// Supervisor mode with IRQ and FIQ masked, MMU and caches off, r0 = 0,
// r1 = the machine number, r2 = the tags' address. The board does all of it
// again at every reset, so a reboot through the watchdog starts the same
// kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace s3c2440 {

class Board;

struct LinuxBootError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LinuxBootOptions {
  std::string kernelPath;
  std::string initrdPath;                  // empty: no initrd
  std::optional<std::string> commandLine;  // unset: kDefaultCommandLine
  std::optional<std::uint64_t> machine;    // unset: kDefaultMachine
};

class LinuxBoot {
 public:
  static constexpr std::uint32_t kTagsOffset = 0x100, kKernelOffset = 0x8000;
  static constexpr std::uint32_t kInitrdOffset = 32u << 20;
  // The NexVision Nexcoder 2440: its board code touches only GPIO.
  static constexpr std::uint32_t kDefaultMachine = 681;
  // The numbers of ARM's machine registry fit in 16 bits.
  static constexpr std::uint64_t kMaxMachine = 0xFFFF;
  static constexpr const char* kDefaultCommandLine = "console=ttySAC0,115200 earlyprintk";
  // The kernel's COMMAND_LINE_SIZE, its terminating NUL included.
  static constexpr std::size_t kCommandLineSize = 1024;

  // Reads the files and checks that everything fits; throws LinuxBootError
  // naming the file or value and the reason.
  static LinuxBoot load(const LinuxBootOptions& options);

  // Places the kernel, the initrd and the tags and sets the chip and the
  // core up. Called by the board after each reset of the core.
  void boot(Board& board) const;

  std::uint32_t machine() const { return machine_; }
  const std::string& commandLine() const { return commandLine_; }
  const std::string& kernelPath() const { return kernelPath_; }
  const std::vector<char>& kernel() const { return kernel_; }
  std::uint32_t entry() const;
  std::uint32_t initrdStart() const;
  // The ATAG list as the kernel finds it at SDRAM + kTagsOffset.
  std::vector<std::uint32_t> tags() const;

 private:
  std::string kernelPath_;
  std::vector<char> kernel_, initrd_;
  std::string commandLine_;
  std::uint32_t machine_ = kDefaultMachine;
};

}  // namespace s3c2440
