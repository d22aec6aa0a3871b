#include "core/linux_boot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/board.h"

namespace s3c2440 {
namespace {

constexpr std::uint32_t kEntry = 0x30008000, kTags = 0x30000100, kInitrd = 0x32000000;
constexpr std::uint32_t kSram = 0x40000000;

std::string writeFile(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string words(const std::vector<std::uint32_t>& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), 4 * w.size());
}

// A kernel that counts its starts in SRAM (kept through a watchdog reset);
// on its first start it clobbers r1 and the first tag, then has the watchdog
// reset the board; on the next it waits at `second`.
const std::vector<std::uint32_t> kRebootingKernel = {
    0xe3a04101,  //         mov  r4, #0x40000000    SRAM
    0xe5945000,  //         ldr  r5, [r4]
    0xe2855001,  //         add  r5, r5, #1
    0xe5845000,  //         str  r5, [r4]
    0xe3550001,  //         cmp  r5, #1
    0x1a000008,  //         bne  second
    0xe3a06000,  //         mov  r6, #0
    0xe5826000,  //         str  r6, [r2]           the tags' first word
    0xe3a01000,  //         mov  r1, #0
    0xe3a04453,  //         mov  r4, #0x53000000    WTCON
    0xe3a05001,  //         mov  r5, #1
    0xe5845008,  //         str  r5, [r4, #8]       WTCNT = 1
    0xe3a05021,  //         mov  r5, #0x21          enable, reset
    0xe5845000,  //         str  r5, [r4]
    0xeafffffe,  //         b    .
    0xeafffffe,  // second: b    .
};
constexpr std::uint32_t kSecondStart = kEntry + 4 * 15;

class LinuxLoaderTest : public ::testing::Test {
 protected:
  LinuxLoaderTest() { board.diagnostics().setEcho(false); }
  Board board;
};

TEST_F(LinuxLoaderTest, StartsTheKernelAsABootLoaderWould) {
  const std::string initrd = "07070100initramfs";
  LinuxBootOptions options{writeFile("kernel", words(kRebootingKernel)), writeFile("initrd", initrd),
                           "console=ttySAC0 root=/dev/ram", 1999};
  board.load(LinuxBoot::load(options));

  Cpu& cpu = board.cpu();
  EXPECT_EQ(cpu.pc(), kEntry);
  EXPECT_EQ(cpu.reg(0), 0u);
  EXPECT_EQ(cpu.reg(1), 1999u);
  EXPECT_EQ(cpu.reg(2), kTags);
  EXPECT_EQ(cpu.cpsr() & 0xFF, kCpsrI | kCpsrF | static_cast<std::uint32_t>(Mode::Supervisor));
  EXPECT_EQ(cpu.cp15(1, 0) & 0x1005, 0u) << "MMU, D-cache and I-cache off";
  EXPECT_FALSE(cpu.fastBus()) << "the core runs from FCLK";
  EXPECT_EQ(board.read32(kEntry), kRebootingKernel[0]);
  std::string placed(initrd.size(), '\0');
  board.readMemory(kInitrd, placed.data(), placed.size());
  EXPECT_EQ(placed, initrd);

  // CORE, MEM, CMDLINE (29 characters and the NUL in 8 words), INITRD2, NONE.
  std::vector<std::uint32_t> expected = {5, 0x54410001, 1, 4096, 0, 4, 0x54410002, 64u << 20, 0x30000000,
                                         10, 0x54410009};
  std::vector<std::uint32_t> line(8, 0);
  std::memcpy(line.data(), options.commandLine->data(), options.commandLine->size());
  expected.insert(expected.end(), line.begin(), line.end());
  expected.insert(expected.end(), {4, 0x54420005, kInitrd, static_cast<std::uint32_t>(initrd.size()), 0, 0});
  std::vector<std::uint32_t> tags(expected.size());
  board.readMemory(kTags, tags.data(), 4 * tags.size());
  EXPECT_EQ(tags, expected);

  EXPECT_EQ(board.clocks().fclk(), 405'000'000u);
  EXPECT_EQ(board.clocks().hclk(), 101'250'000u);
  EXPECT_EQ(board.clocks().pclk(), 50'625'000u);
  EXPECT_EQ(board.uart(0).baudRate(), 117'187u);  // UBRDIV 26: the nearest to 115200 at this PCLK
  EXPECT_EQ(board.watchdog().wtcon() & 0x21, 0u) << "the watchdog stopped";
  std::uint32_t sdram = 0;
  EXPECT_TRUE(board.debugRead(kEntry, &sdram, 4)) << "SDRAM set up";
}

TEST_F(LinuxLoaderTest, DefaultsWithoutInitrdOrCommandLine) {
  const LinuxBoot boot = LinuxBoot::load({writeFile("kernel", words(kRebootingKernel))});
  EXPECT_EQ(boot.machine(), 681u);
  EXPECT_EQ(boot.commandLine(), "console=ttySAC0,115200 earlyprintk");
  const std::vector<std::uint32_t> tags = boot.tags();
  // No INITRD2: the command line is followed by NONE.
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(tags.end() - 2, tags.end()), (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 0x54420005u), 0);
}

TEST_F(LinuxLoaderTest, WatchdogResetStartsTheSameKernelAgain) {
  board.load(LinuxBoot::load({writeFile("kernel", words(kRebootingKernel))}));
  RunLimits limits;
  limits.until = 10 * kMillisecond;
  board.run(limits);
  EXPECT_EQ(board.read32(kSram), 2u) << "started twice";
  EXPECT_EQ(board.cpu().pc(), kSecondStart);
  EXPECT_EQ(board.cpu().reg(1), 681u);
  EXPECT_EQ(board.cpu().reg(2), kTags);
  EXPECT_EQ(board.read32(kTags), 5u) << "the tags written again";
  EXPECT_EQ(board.clocks().fclk(), 405'000'000u) << "the clocks set up again after the reset";
}

TEST_F(LinuxLoaderTest, RefusesWhatDoesNotFit) {
  const std::string kernel = writeFile("kernel", words(kRebootingKernel));
  const std::string big = writeFile("big", std::string((32u << 20) - 0x8000 + 1, '\x55'));
  const std::string huge = writeFile("huge", std::string((64u << 20) - 0x8000 + 1, '\x55'));
  const std::string empty = writeFile("empty", "");
  struct Case { LinuxBootOptions options; const char* says; };
  const Case cases[] = {
      {{big, kernel}, "overlap the initrd, placed at 0x32000000"},
      {{huge}, "do not fit in SDRAM from 0x30008000"},
      {{kernel, writeFile("bigrd", std::string((32u << 20) + 1, '\0'))}, "--initrd"},
      {{empty}, "the file is empty"},
      {{kernel, empty}, "--initrd"},
      {{kernel, "", std::nullopt, 65536}, "--machine 65536"},
      {{kernel, "", std::string(1024, 'x')}, "the kernel takes at most 1023"},
      {{kernel, "", std::string("a\0b", 3)}, "NUL"},
  };
  for (const Case& c : cases) {
    try {
      LinuxBoot::load(c.options);
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const LinuxBootError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Just fits: a kernel up to the initrd, an initrd up to the end of SDRAM.
  EXPECT_NO_THROW(LinuxBoot::load({writeFile("fits", std::string((32u << 20) - 0x8000, '\x55')), kernel}));
  std::remove(big.c_str());
  std::remove(huge.c_str());
}

}  // namespace
}  // namespace s3c2440
