// Semihosting calls served from board time and to a console: SYS_CLOCK and
// SYS_TIME count board time, SYS_OPEN gives the console's handle for ":tt",
// SYS_WRITE writes through it and returns the bytes not written, an
// operation not served returns -1 and is reported.
#include "core/semihosting.h"

#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"

namespace s3c2440 {
namespace {

TEST_F(BoardTest, SemihostingServesClockTimeOpenAndWrite) {
  std::string console;
  Semihosting semihosting(board, {[&console](std::string_view text) { console += text; }, {}});
  board.executor().setSwiHandler([&](std::uint32_t back, bool thumb) { return semihosting.handle(back, thumb); });
  const std::uint32_t sram = Board::kSramBase;
  program({
              0xe3a00010, 0xef123456, 0xe1a05000,  // SYS_CLOCK -> r5
              0xe3a00011, 0xef123456, 0xe1a06000,  // SYS_TIME -> r6
              0xe28f102c, 0xe3a00001, 0xef123456, 0xe1a07000,  // SYS_OPEN {":tt", 4 (w), 3} -> r7
              0xe28f1028, 0xe5817000,                          // the handle into the write block
              0xe3a00005, 0xef123456, 0xe1a08000,  // SYS_WRITE {handle, "abc", 3} -> r8
              0xe3a00099, 0xef123456, 0xe1a09000,  // operation 0x99 -> r9
              0xeafffffe,                          // b .
              sram + 0x64, 4, 3,                   // open block
              0, sram + 0x68, 3,                   // write block
              0x0074743a, 0x00636261,              // ":tt", "abc"
          },
          sram);
  board.advanceIdle(2'345 * kMillisecond);
  ASSERT_EQ(runTo(sram + 0x48).reason, StopReason::Breakpoint);
  EXPECT_EQ(board.cpu().reg(5), 234u) << "centiseconds";
  EXPECT_EQ(board.cpu().reg(6), 2u) << "seconds";
  EXPECT_EQ(board.cpu().reg(7), 2u) << "the console's write handle";
  EXPECT_EQ(board.cpu().reg(8), 0u) << "every byte written";
  EXPECT_EQ(board.cpu().reg(9), 0xFFFFFFFFu);
  EXPECT_EQ(console, "abc");
  EXPECT_TRUE(board.diagnostics().contains("operation 0x99"));
  EXPECT_FALSE(semihosting.exitStatus());
}

}  // namespace
}  // namespace s3c2440
