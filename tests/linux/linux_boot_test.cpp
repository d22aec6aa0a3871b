// The board's Linux kernel (scripts/build-linux: Debian's 6.1, allnoconfig
// plus linux/s3c2440.config, machine 681) on the emulator program, with the
// project's own /init in an initramfs given with --initrd.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim_process.h"

namespace s3c2440::cli {
namespace {

std::string linuxFile(const char* name) { return std::string(LINUX_DIR) + "/" + name; }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The kernel reaches /init at about 1.7 s of board time; the lines are
// typed well after that, and "reboot" leaves 3 s for the second boot.
TEST(LinuxBootTest, BootsToInitEchoesALineRebootsAndPowersOff) {
  const Outcome o = runSim({"--fast", "--seconds", "30", "--kernel", linuxFile("zImage"), "--initrd",
                            linuxFile("initramfs.cpio"), "--input", "2.5s:hello board\\r", "--input",
                            "3s:reboot\\r", "--input", "7s:poweroff\\r"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(count(o.out, "Linux version 6.1"), 2u) << o.out;
  EXPECT_NE(o.out.find("Machine: NexVision - Nexcoder 2440"), std::string::npos);
  EXPECT_NE(o.out.find("Kernel command line: console=ttySAC0,115200 earlyprintk"), std::string::npos);
  EXPECT_EQ(count(o.out, "Run /init as init process"), 2u);
  EXPECT_EQ(count(o.out, "init: hello from the S3C2440 board"), 2u);
  EXPECT_NE(o.out.find("init: you typed: hello board"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("init: restarting"), std::string::npos);
  EXPECT_NE(o.err.find("WDT: watchdog time-out"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("reboot: System halted"), std::string::npos);
  EXPECT_NE(o.err.find("stopped (halted) at 7."), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("s3c2440-sim: the kernel powered the board off (reboot: System halted)"), std::string::npos);
  // The driver's divisor for 115200 at PCLK 50.625 MHz (UCON 0xb85: bits 11:10 = 10, PCLK).
  EXPECT_NE(o.err.find("uart0: 117187 baud"), std::string::npos) << o.err;
}

// --append replaces the default command line; the kernel says what it got.
TEST(LinuxBootTest, AppendGivesTheKernelItsCommandLine) {
  const Outcome o = runSim({"--fast", "--kernel", linuxFile("zImage"), "--initrd", linuxFile("initramfs.cpio"),
                            "--append", "console=ttySAC0,115200 loglevel=8 board=tested", "--stop-on-line",
                            "Run /init as init process", "--seconds", "10"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Kernel command line: console=ttySAC0,115200 loglevel=8 board=tested"), std::string::npos)
      << o.out;
}

// The kernel reads the machine number from r1 and the tags from r2: a
// number it was not built for stops it in its set-up, which says what it
// found there (its early console, DEBUG_LL) and which machines it knows,
// and halts: not a power-off (status 3).
TEST(LinuxBootTest, MachineNumberAndTagsReachTheKernel) {
  const Outcome o = runSim({"--fast", "--seconds", "5", "--kernel", linuxFile("zImage"), "--machine", "1000"});
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_NE(o.err.find("stopped (halted)"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("unrecognized/unsupported machine ID"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("r1=0x000003e8, r2=0x30000100"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("r2[]=05 00 00 00 01 00 41 54"), std::string::npos) << "ATAG_CORE first: " << o.out;
  EXPECT_NE(o.out.find("000002a9\tNexVision - Nexcoder 2440"), std::string::npos) << o.out;
}

// A stand-in kernel, hand-assembled for 0x30008000: it prints `line` on
// UART0 through the registers the loader set up, then masks interrupts and
// spins in a branch to itself.
std::string standInKernel(const std::string& line) {
  const std::uint32_t words[] = {
      0xe3a00205,  //       mov  r0, #0x50000000   UART0
      0xe28f1024,  //       adr  r1, text
      0xe4d12001,  // loop: ldrb r2, [r1], #1
      0xe3520000,  //       cmp  r2, #0
      0x0a000004,  //       beq  done
      0xe5903010,  // wait: ldr  r3, [r0, #0x10]   UTRSTAT
      0xe3130002,  //       tst  r3, #2            transmit buffer empty
      0x0afffffc,  //       beq  wait
      0xe5c02020,  //       strb r2, [r0, #0x20]   UTXH
      0xeafffff7,  //       b    loop
      0xe321f0d3,  // done: msr  cpsr_c, #0xd3     Supervisor, IRQ and FIQ masked
      0xeafffffe,  //       b    .
  };               // text: the line, NUL-terminated
  std::string bytes(reinterpret_cast<const char*>(words), sizeof words);
  bytes += line;
  bytes.push_back('\0');
  const std::string path = tempFile("kernel.bin");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The halt after the kernel's own line is a power-off (status 0, no register
// dump); a halt without it is the core stopped for good (status 3).
TEST(LinuxBootTest, HaltIsAPowerOffOnlyAfterTheKernelSaysSo) {
  struct Case { const char* line; int status; bool dump; };
  for (const Case c : {Case{"reboot: System halted\r\n", 0, false}, Case{"reboot: Power down\r\n", 0, false},
                       Case{"Kernel panic - not syncing\r\n", 3, true}}) {
    const Outcome o = runSim({"--fast", "--seconds", "5", "--kernel", standInKernel(c.line)});
    EXPECT_EQ(o.status, c.status) << c.line << o.err;
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(o.err.find("registers (svc mode)") != std::string::npos, c.dump) << o.err;
    EXPECT_EQ(o.err.find("the kernel powered the board off") != std::string::npos, c.status == 0) << o.err;
  }
}

TEST(LinuxBootTest, CommandLinesTheLoaderRefuses) {
  const std::string kernel = linuxFile("zImage");
  struct Case { std::vector<std::string> args; const char* says; };
  const Case cases[] = {
      {{"--kernel", linuxFile("vmlinux")}, "an ELF file (vmlinux?)"},
      {{"--kernel", "/nonexistent/zImage"}, "/nonexistent/zImage"},
      {{"--kernel", kernel, "--machine", "65536"}, "--machine 65536: machine numbers go from 0 to 65535"},
      {{"--kernel", kernel, "--machine", "nexcoder"}, "'nexcoder' is not a number"},
      {{"--kernel", kernel, "--append", std::string(1024, 'x')}, "1024 characters; the kernel takes at most 1023"},
      {{"--initrd", linuxFile("initramfs.cpio"), FIRMWARE_DIR "/rtc_alarm.elf"}, "--initrd requires --kernel"},
      {{"--kernel", kernel, FIRMWARE_DIR "/rtc_alarm.elf"}, "excludes"},
  };
  for (const Case& c : cases) {
    const Outcome o = runSim(c.args);
    EXPECT_EQ(o.status, 1) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace s3c2440::cli
