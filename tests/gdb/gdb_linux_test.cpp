// gdb-multiarch on the kernel's own vmlinux while the emulator boots the
// compressed zImage: breakpoints at the kernel's virtual addresses (set
// while the MMU is still off), its data read through the kernel's tables,
// a backtrace from the timer interrupt, and the monitor's translation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "processes.h"

namespace s3c2440 {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const std::string kLinux = LINUX_DIR;

// With --fast and in real time (the timer's first interrupt comes after
// about 1.3 s of board time).
class GdbLinux : public ::testing::TestWithParam<bool> {};

TEST_P(GdbLinux, BreakInStartKernelBannerAndABacktraceFromTheTimerInterrupt) {
  gdbtest::Emulator sim({"--gdb-wait", "--kernel", kLinux + "/zImage", "--initrd", kLinux + "/initramfs.cpio"},
                        GetParam(), "");
  const std::string out = gdbtest::gdbBatch(sim.port(),
                                            {"break start_kernel", "continue", "x/s &linux_banner",
                                             "monitor translate 0xc0008000", "break samsung_clock_event_isr",
                                             "continue", "bt", "info registers cpsr", "kill"},
                                            kLinux + "/vmlinux");
  EXPECT_THAT(out, ContainsRegex("Breakpoint 1, 0xc[0-9a-f]+ in start_kernel"));
  EXPECT_THAT(out, ContainsRegex("<linux_banner>:\\s+\"Linux version 6\\.1"));
  EXPECT_THAT(out, HasSubstr("0xc0008000 -> 0x30008000: section"));
  EXPECT_THAT(out, ContainsRegex("Breakpoint 2, 0xc[0-9a-f]+ in samsung_clock_event_isr"));
  EXPECT_THAT(out, ContainsRegex("#1 .* in __handle_irq_event_percpu"));
  EXPECT_THAT(out, ContainsRegex("handle_irq_event"));
  EXPECT_THAT(out, HasSubstr("M=svc"));  // the handler runs in SVC mode, entered through the IRQ vector
}

INSTANTIATE_TEST_SUITE_P(Pace, GdbLinux, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RealTime" : "Fast"; });

}  // namespace
}  // namespace s3c2440
