// The board against guests that misbehave: board time keeps moving and every
// limit holds, an armed watchdog resets the board, the emulator says what
// the guest did, and a core that can never run again is a halt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/board.h"
#include "hostile_guests.h"

namespace s3c2440 {
namespace {

using guest::HostileGuest;

class HostileGuestTest : public ::testing::TestWithParam<HostileGuest> {
 protected:
  HostileGuestTest() { board.diagnostics().setEcho(false); }
  void boot(bool armWatchdog) {
    const auto vectors = guest::vectorTable(GetParam().vectors);
    board.writeMemory(0, vectors.data(), vectors.size() * 4);
    const auto words = guest::program(GetParam(), armWatchdog);
    board.writeMemory(guest::kStart, words.data(), words.size() * 4);
    board.cpu().setPc(guest::kStart);
  }
  Stop runUntil(Time t, bool exitOnHalt = false) {
    RunLimits limits;
    limits.until = t;
    limits.exitOnHalt = exitOnHalt;
    return board.run(limits);
  }
  Board board;
};

// The run ends at the first instruction boundary at or after the limit:
// never before it, and never a block's worth after it.
TEST_P(HostileGuestTest, TimeLimitEndsTheRunAtItsInstant) {
  boot(false);
  const Time limit = 50 * kMillisecond;
  const Stop stop = runUntil(limit);
  EXPECT_EQ(stop.reason, StopReason::TimeLimit) << stop.message;
  EXPECT_GE(stop.time, limit);
  EXPECT_LT(stop.time, limit + kMicrosecond);
  // A second run goes on from there.
  const Stop again = runUntil(2 * limit);
  EXPECT_EQ(again.reason, StopReason::TimeLimit) << again.message;
  EXPECT_GE(again.time, 2 * limit);
  EXPECT_LT(again.time, 2 * limit + kMicrosecond);
}

TEST_P(HostileGuestTest, ArmedWatchdogResetsTheBoard) {
  boot(true);
  runUntil(5 * kMillisecond);
  const std::uint64_t resets = board.diagnostics().count("watchdog reset");
  if (!GetParam().watchdogResets) {
    EXPECT_EQ(resets, 0u) << "sleep stops PCLK, and the watchdog with it";
    return;
  }
  // Each reset starts the program again, which arms the watchdog again: a
  // reset every 683 us and a little.
  EXPECT_GE(resets, 6);
  EXPECT_LE(resets, 7);
}

TEST_P(HostileGuestTest, SaysWhatTheGuestDid) {
  boot(false);
  runUntil(10 * kMillisecond);
  if (*GetParam().diagnostic) {
    EXPECT_TRUE(board.diagnostics().contains(GetParam().diagnostic))
        << "expected a diagnostic containing \"" << GetParam().diagnostic << "\"";
  } else {
    for (const auto& d : board.diagnostics().all())
      EXPECT_NE(d.severity, Severity::GuestError) << d.source << ": " << d.text;
  }
}

TEST_P(HostileGuestTest, ExitOnHaltStopsOnlyACoreThatCanNeverRunAgain) {
  boot(false);
  const Stop stop = runUntil(30 * kMillisecond, true);
  if (GetParam().haltsForGood) {
    EXPECT_EQ(stop.reason, StopReason::Halted) << stopReasonName(stop.reason);
    EXPECT_LT(stop.time, 30 * kMillisecond);
  } else {
    EXPECT_EQ(stop.reason, StopReason::TimeLimit) << stop.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Guests, HostileGuestTest, ::testing::ValuesIn(guest::hostileGuests()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3c2440
