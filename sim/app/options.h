// The command line: every option's value, parsed and checked as one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/virtual_time.h"
#include "core/image_loader.h"
#include "core/linux_boot.h"
#include "io/host_port.h"
#include "io/input_script.h"
#include "peripherals/clock_power.h"
#include "peripherals/uart.h"

namespace s3c2440 {

struct Options {
  std::string imagePath, tracePath, vcdPath, wavPath, instructionTracePath;
  Time until = kNever;
  std::uint64_t instructions = ~std::uint64_t{0};
  ImageOptions imageOptions;
  bool fast = false, exitOnHalt = false, noPollSkip = false, raw = false, semihosting = false, quiet = false,
       rawKeys = false;
  bool gdbWait = false, gdbDefault = false;
  std::optional<std::uint16_t> gdbPort, webPort;
  std::optional<std::uint64_t> reverseMemory;  // the history's bound for reverse execution (unset: the default)
  std::array<PortSpec, Uart::kChannels> ports{PortSpec{PortSpec::Stdio, {}}, PortSpec{}, PortSpec{}};
  InputScript script;
  std::string scriptPath;
  std::uint64_t fin = ClockPower::kDefaultFinHz;
  LinuxBootOptions linuxOptions;
  std::vector<std::pair<Time, std::string>> saveStates;
  std::string loadStatePath;

  bool bootLinux() const { return !linuxOptions.kernelPath.empty(); }
};

// Parses the command line into `o`, with the file options checked before
// any file is opened. An exit status when the program ends here: --help,
// --version (0), or a bad command line (1, its message said).
std::optional<int> parseCommandLine(int argc, char** argv, Options& o);
// The options that only make sense together, once any --load-state file
// is read; the same answer as parseCommandLine's.
std::optional<int> checkOptions(Options& o, bool stateLoaded);

}  // namespace s3c2440
