// What keeps a guest or a debugger from crashing or hanging the board:
// breakpoints and watchpoints at the top of the address space, the run
// watchdog, diagnostics bounded per kind of message, the loader's vector
// page beside the image.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "board_fixture.h"
#include "core/host_wait.h"
#include "core/run_watchdog.h"
#include "io/gdb/board_target.h"

namespace s3c2440 {
namespace {

using ::testing::HasSubstr;

using RobustBoardTest = BoardTest;

// A breakpoint on the last word (its end is 2^32) after the engine has run,
// which once dropped translations over a reversed range and aborted.
TEST_F(RobustBoardTest, BreakpointsOnTheLastWordOfTheAddressSpace) {
  program({0xE2811001, 0xEAFFFFFD});  // add r1, r1, #1; b .-4
  runFor(1000);
  for (const std::uint32_t at : {0xFFFFFFFCu, 0xFFFFFFFEu}) {
    board.control().addBreakpoint(at);
    EXPECT_EQ(runFor(1000).reason, StopReason::InstructionLimit);
    board.control().removeBreakpoint(at);
  }
  board.control().addBreakpoint(kProgram + 4);
  EXPECT_EQ(runFor(1000).reason, StopReason::Breakpoint) << "the engine still runs and stops where it should";
}

// gdb's watchpoints are accepted where every byte is fitted, whatever their
// length, and refused elsewhere, without memory per byte.
TEST_F(RobustBoardTest, WatchpointsOverAnyRangeAreCheckedRegionByRegion) {
  gdb::BoardTarget target(board, RunLimits{});
  struct Case {
    std::uint32_t address, length;
    bool accepted;
  };
  const Case cases[] = {
      {0x00000000, 0xFFFFFFFF, false},  // the whole space: holes in it
      {0xFFFFFFFF, 1, false},
      {0x30000000, 64u << 20, true},     // all of SDRAM
      {0x33FFFFFC, 8, false},            // past its end
      {0x00000000, 2u << 20, true},      // all of flash
      {0x56000050, 0x10, true},          // GPIO registers
      {0x4FFFFFFC, 8, false},            // nothing, then UART0's block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address << "+" << c.length);
    EXPECT_EQ(target.addWatchpoint(c.address, c.length, gdb::Watch::Access), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(target.removeWatchpoint(c.address, c.length, gdb::Watch::Access));
    }
  }
}

// An engine that does not come back (here an observer that holds the core
// for 300 ms of wall time) is reported with where the core was; the same
// hold marked as a wait on the host is no hang.
TEST_F(RobustBoardTest, TheRunWatchdogReportsAStallButNotAWaitOnTheHost) {
  program({0xE2811001, 0xEAFFFFFD});
  for (const bool hostWait : {false, true}) {
    SCOPED_TRACE(hostWait ? "a wait on the host" : "a stall");
    bool held = false;
    board.control().setInstructionObserver([&](std::uint32_t, Time) {
      if (std::exchange(held, true)) return;
      std::optional<HostWait> waiting;
      if (hostWait) waiting.emplace();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    std::FILE* report = std::tmpfile();
    {
      RunWatchdog watchdog(board.executor(), report, std::chrono::milliseconds(100), std::chrono::seconds(30));
      runFor(10);
      EXPECT_EQ(watchdog.fired(), !hostWait);
      if (!hostWait) {
        EXPECT_THAT(watchdog.report(), HasSubstr("no progress"));
        EXPECT_THAT(watchdog.report(), HasSubstr("the core at 0x00000100 (svc mode, ARM)"));
      }
    }
    std::fclose(report);
    board.control().setInstructionObserver({});
  }
}

// The loader's forwarding vectors go only where the image leaves room: an
// image at 0 entered elsewhere keeps every one of its bytes.
TEST(RobustLoaderTest, TheLoaderVectorPageNeverOverwritesTheImage) {
  std::vector<char> bytes(0x200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  Board board;
  board.diagnostics().setEcho(false);
  board.load(ElfImage::raw("image", bytes, 0, 4));
  std::vector<char> seen(bytes.size());
  ASSERT_TRUE(board.readMemory(0, seen.data(), seen.size()));
  EXPECT_EQ(seen, bytes);
  // In SDRAM, the page is the loader's.
  board.load(ElfImage::raw("image", bytes, 0x30000000, 0x30000000));
  EXPECT_EQ(board.read32(0), 0xEAFFFFFEu) << "the reset vector of the loader's page";
}

std::vector<std::string> printedLines(const std::function<void(Scheduler&, Diagnostics&)>& guest) {
  Scheduler scheduler;
  std::FILE* out = std::tmpfile();
  {
    Diagnostics diagnostics(scheduler);
    diagnostics.setOutput(out);
    guest(scheduler, diagnostics);
  }
  std::rewind(out);
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    lines.push_back(std::exchange(line, {}));
  }
  std::fclose(out);
  return lines;
}

// A fault walking down an unset stack (each at its own address) and a
// watchdog reset every 5 s for 100 days of board time: a few dozen lines each,
// and the end says how many were held back.
TEST(RobustDiagnosticsTest, OutputIsBoundedPerKindOfMessage) {
  const auto walk = printedLines([](Scheduler& s, Diagnostics& d) {
    for (std::uint32_t i = 0; i < 100'000; ++i) {
      s.setNow(static_cast<Time>(i) * kMicrosecond);
      d.guestError("bus", fmt::format("data abort: 32-bit write at {:#010x} by the instruction at 0x000000c4",
                                      0xFFFFFFFCu - 4 * i));
    }
  });
  EXPECT_LE(walk.size(), Diagnostics::kKindLines + 20);
  EXPECT_THAT(walk.back(), HasSubstr("more lines of this kind held back (100,000 reports in all)"));
  EXPECT_THAT(walk.back(), HasSubstr("data abort: #-bit write at # by the instruction at #"));

  const auto resets = printedLines([](Scheduler& s, Diagnostics& d) {
    for (Time t = 0; t < 100 * 86400 * kSecond; t += 5 * kSecond) {
      s.setNow(t);
      d.info("board", "watchdog reset");
    }
  });
  EXPECT_LE(resets.size(), Diagnostics::kKindLines + 30);
  EXPECT_THAT(resets.back(), HasSubstr("held back (1,728,000 reports in all)"));
  // Other kinds are not held back by a flood of one.
  const auto mixed = printedLines([](Scheduler& s, Diagnostics& d) {
    for (std::uint32_t i = 0; i < 1000; ++i) {
      s.setNow(static_cast<Time>(i) * 2 * kSecond);
      d.guestError("cpu", fmt::format("undefined instruction at {:#x}", 0x30000000 + 4 * i));
    }
    d.guestError("uart0", "receive overrun");
  });
  EXPECT_THAT(mixed, ::testing::Contains(HasSubstr("uart0: guest error: receive overrun")));
}

}  // namespace
}  // namespace s3c2440
