#include "core/linux_boot.h"

#include <elf.h>
#include <fmt/format.h>

#include <cstring>

#include "core/board.h"
#include "core/elf_image.h"

namespace s3c2440 {
namespace {

// The tags of the ARM boot protocol (Documentation/arm/booting.rst).
constexpr std::uint32_t kAtagNone = 0x00000000, kAtagCore = 0x54410001, kAtagMem = 0x54410002,
                        kAtagInitrd2 = 0x54420005, kAtagCmdline = 0x54410009;

// What the boot loader programs before it jumps to the kernel.
constexpr std::uint32_t kLocktime = 0x4C000000, kMpllcon = 0x4C000004, kClkdivn = 0x4C000014,
                        kCamdivn = 0x4C000018;
constexpr std::uint32_t kMpll405MHz = (127u << 12) | (2u << 4) | 1u;  // Fin 12 MHz: FCLK 405 MHz
constexpr std::uint32_t kClkdivnHclk4Pclk8 = 5;  // HCLK FCLK/4 (101.25 MHz), PCLK HCLK/2 (50.625 MHz)
constexpr std::uint32_t kWtcon = 0x53000000;
constexpr std::uint32_t kGphcon = 0x56000070;
constexpr std::uint32_t kGphconTxd0Rxd0 = 0xA0;  // GPH2 TXD0, GPH3 RXD0
constexpr std::uint32_t kUart0 = 0x50000000;
constexpr std::uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0C, kUbrdiv = 0x28;
constexpr std::uint32_t kUlcon8N1 = 3;
constexpr std::uint32_t kUconPolling = 0x245;  // Rx/Tx polling, Rx error interrupt, Tx level, PCLK
constexpr std::uint64_t kConsoleBaud = 115200;
// CP15 c1 bits 31:30 = 11: the core runs from FCLK, not HCLK.
constexpr std::uint32_t kAsynchronousBus = 3u << 30;

std::vector<char> readFile(const char* what, const std::string& path) {
  try {
    return readImageFile(path);
  } catch (const ElfError& e) {
    throw LinuxBootError(fmt::format("{}: {}", what, e.what()));
  }
}

void busWrite(Board& board, std::uint32_t address, std::uint32_t value) {
  if (!board.debugWrite(address, &value, 4))
    throw std::logic_error(fmt::format("the boot loader's register {:#010x} is not on the board", address));
}

std::string mebibytes(std::size_t bytes) { return fmt::format("{:.1f} MiB", bytes / 1048576.0); }

}  // namespace

LinuxBoot LinuxBoot::load(const LinuxBootOptions& options) {
  LinuxBoot boot;
  boot.kernelPath_ = options.kernelPath;
  boot.kernel_ = readFile("--kernel", options.kernelPath);
  if (boot.kernel_.size() >= SELFMAG && std::memcmp(boot.kernel_.data(), ELFMAG, SELFMAG) == 0)
    throw LinuxBootError(fmt::format("--kernel {}: an ELF file (vmlinux?); give the zImage or the Image "
                                     "(arch/arm/boot/), and vmlinux to gdb for its symbols",
                                     options.kernelPath));
  if (boot.kernel_.empty()) throw LinuxBootError(fmt::format("--kernel {}: the file is empty", options.kernelPath));
  if (!options.initrdPath.empty()) {
    boot.initrd_ = readFile("--initrd", options.initrdPath);
    if (boot.initrd_.empty())
      throw LinuxBootError(fmt::format("--initrd {}: the file is empty", options.initrdPath));
  }
  boot.commandLine_ = options.commandLine.value_or(kDefaultCommandLine);
  if (boot.commandLine_.size() >= kCommandLineSize)
    throw LinuxBootError(fmt::format("--append: {} characters; the kernel takes at most {}",
                                     boot.commandLine_.size(), kCommandLineSize - 1));
  if (boot.commandLine_.find('\0') != std::string::npos)
    throw LinuxBootError("--append: the command line holds a NUL character");
  const std::uint64_t machine = options.machine.value_or(kDefaultMachine);
  if (machine > kMaxMachine)
    throw LinuxBootError(
        fmt::format("--machine {}: machine numbers go from 0 to {} (681: Nexcoder 2440)", machine, kMaxMachine));
  boot.machine_ = static_cast<std::uint32_t>(machine);

  // The kernel runs up to the initrd (or the end of SDRAM without one).
  const std::uint64_t kernelRoom = (boot.initrd_.empty() ? Board::kSdramSize : kInitrdOffset) - kKernelOffset;
  if (boot.kernel_.size() > kernelRoom && boot.initrd_.empty())
    throw LinuxBootError(fmt::format("--kernel {}: {} bytes ({}) do not fit in SDRAM from {:#010x} ({} to its end)",
                                     options.kernelPath, boot.kernel_.size(), mebibytes(boot.kernel_.size()),
                                     boot.entry(), mebibytes(kernelRoom)));
  if (boot.kernel_.size() > kernelRoom)
    throw LinuxBootError(fmt::format("--kernel {}: {} bytes ({}) overlap the initrd, placed at {:#010x} ({} after "
                                     "the kernel's start)",
                                     options.kernelPath, boot.kernel_.size(), mebibytes(boot.kernel_.size()),
                                     boot.initrdStart(), mebibytes(kernelRoom)));
  if (boot.initrd_.size() > Board::kSdramSize - kInitrdOffset) {
    throw LinuxBootError(fmt::format("--initrd {}: {} bytes ({}) do not fit in SDRAM from {:#010x} ({} to its end)",
                                     options.initrdPath, boot.initrd_.size(), mebibytes(boot.initrd_.size()),
                                     boot.initrdStart(), mebibytes(Board::kSdramSize - kInitrdOffset)));
  }
  // The tags end far below the kernel: at most 1024 bytes of command line.
  static_assert(kTagsOffset + 4 * (5 + 4 + 4 + 2 + 2) + kCommandLineSize < kKernelOffset);
  return boot;
}

std::uint32_t LinuxBoot::entry() const { return Board::kSdramBase + kKernelOffset; }
std::uint32_t LinuxBoot::initrdStart() const { return Board::kSdramBase + kInitrdOffset; }

std::vector<std::uint32_t> LinuxBoot::tags() const {
  std::vector<std::uint32_t> t;
  // Each tag: its size in words (header included), its tag, its words.
  t.insert(t.end(), {5, kAtagCore, 1 /* root read-only */, 4096 /* page size */, 0 /* root device */});
  t.insert(t.end(), {4, kAtagMem, Board::kSdramSize, Board::kSdramBase});
  std::vector<std::uint32_t> line((commandLine_.size() + 1 + 3) / 4, 0);
  std::memcpy(line.data(), commandLine_.data(), commandLine_.size());
  t.insert(t.end(), {static_cast<std::uint32_t>(2 + line.size()), kAtagCmdline});
  t.insert(t.end(), line.begin(), line.end());
  if (!initrd_.empty())
    t.insert(t.end(), {4, kAtagInitrd2, initrdStart(), static_cast<std::uint32_t>(initrd_.size())});
  t.insert(t.end(), {0, kAtagNone});
  return t;
}

void LinuxBoot::boot(Board& board) const {
  // The chip first: the PLL and dividers, SDRAM, the console, the watchdog.
  busWrite(board, kWtcon, 0);
  busWrite(board, kLocktime, 0xFFFFFFFF);
  busWrite(board, kCamdivn, 0);
  busWrite(board, kClkdivn, kClkdivnHclk4Pclk8);
  busWrite(board, kMpllcon, kMpll405MHz);
  board.memctl().prepareAsLoader();
  std::uint32_t gphcon = 0;
  board.debugRead(kGphcon, &gphcon, 4);
  busWrite(board, kGphcon, gphcon | kGphconTxd0Rxd0);
  const std::uint64_t pclk = board.clocks().pclk();
  busWrite(board, kUart0 + kUfcon, 0);
  busWrite(board, kUart0 + kUmcon, 0);
  busWrite(board, kUart0 + kUlcon, kUlcon8N1);
  busWrite(board, kUart0 + kUcon, kUconPolling);
  busWrite(board, kUart0 + kUbrdiv, static_cast<std::uint32_t>((pclk + 8 * kConsoleBaud) / (16 * kConsoleBaud) - 1));

  // Then memory: the kernel, the initrd, the tags.
  board.writeMemory(entry(), kernel_.data(), kernel_.size());
  if (!initrd_.empty()) board.writeMemory(initrdStart(), initrd_.data(), initrd_.size());
  const std::vector<std::uint32_t> list = tags();
  board.writeMemory(Board::kSdramBase + kTagsOffset, list.data(), 4 * list.size());

  // And the core, in Supervisor mode with IRQ and FIQ masked since its reset.
  Cpu& cpu = board.cpu();
  cpu.setCp15(1, 0, 0, 0, cpu.cp15(1, 0) | kAsynchronousBus);
  cpu.refreshControl();
  cpu.setReg(0, 0);
  cpu.setReg(1, machine_);
  cpu.setReg(2, Board::kSdramBase + kTagsOffset);
  cpu.setPc(entry());
}

}  // namespace s3c2440
