// Diagnostics keep counts, not copies: a guest repeating a fault for ever
// costs a few lines of standard error and bounded memory.
#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace s3c2440 {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// 240,000 identical aborts in one second of board time, then another
// message: the abort once, its repetition summed up when the other message
// takes over, the other message.
TEST(DiagnosticsTest, ARepeatedMessageIsPrintedOnceAndSummedUpWhenItEnds) {
  Scheduler scheduler;
  std::vector<std::string> printed;
  {
    Diagnostics diagnostics(scheduler);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 240000; ++i) {
      scheduler.setNow(static_cast<Time>(i) * kSecond / 240000);
      diagnostics.guestError("cpu", "data abort at 0x00000010 reading 0x60000000");
    }
    scheduler.setNow(kSecond + kSecond / 2);
    diagnostics.info("wdt", "watchdog reset");
    EXPECT_LE(diagnostics.all().size(), 1000u) << "a bounded history, not every report";
    EXPECT_TRUE(diagnostics.contains("data abort at 0x00000010"));
    printed = lines(::testing::internal::GetCapturedStderr());
  }
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0], "[0.000000000 s] cpu: guest error: data abort at 0x00000010 reading 0x60000000");
  EXPECT_EQ(printed[1],
            "[0.999995833 s] cpu: guest error: data abort at 0x00000010 reading 0x60000000 ... repeated 239,999 "
            "times in 1.000 s of board time");
  EXPECT_EQ(printed[2], "[1.500000000 s] wdt: watchdog reset");
}

std::vector<std::string> run(const std::function<void(Scheduler&, Diagnostics&)>& guest) {
  Scheduler scheduler;
  std::FILE* out = std::tmpfile();
  {
    Diagnostics diagnostics(scheduler);
    diagnostics.setOutput(out);
    guest(scheduler, diagnostics);
  }  // the end of its life sums up what still repeats
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return lines(text);
}

TEST(DiagnosticsTest, ALongRepetitionIsSummedUpEverySecondOfBoardTime) {
  std::uint64_t counted = 0;
  const auto printed = run([&](Scheduler& s, Diagnostics& d) {
    for (int ms = 0; ms < 3500; ++ms) {
      s.setNow(Time{static_cast<std::uint64_t>(ms)} * kMillisecond);
      d.unimplemented("uart0", "loop-back mode");
    }
    counted = d.count("loop-back");
    EXPECT_EQ(d.total(), 3500u);
  });
  EXPECT_EQ(counted, 3500u);
  ASSERT_EQ(printed.size(), 5u) << ::testing::PrintToString(printed);
  EXPECT_EQ(printed[0], "[0.000000000 s] uart0: not modelled: loop-back mode");
  EXPECT_EQ(printed[1], "[0.999000000 s] uart0: not modelled: loop-back mode ... repeated 999 times in 0.998 s of "
                        "board time");
  EXPECT_EQ(printed[2], "[1.999000000 s] uart0: not modelled: loop-back mode ... repeated 1,000 times in 0.999 s of "
                        "board time");
  EXPECT_EQ(printed[3], "[2.999000000 s] uart0: not modelled: loop-back mode ... repeated 1,000 times in 0.999 s of "
                        "board time");
  EXPECT_EQ(printed[4], "[3.499000000 s] uart0: not modelled: loop-back mode ... repeated 500 times in 0.499 s of "
                        "board time");
}

// A guest can loop on a fault without board time moving on: a million
// repeats are summed up as a second of board time would be.
TEST(DiagnosticsTest, ARepetitionWithoutBoardTimeIsSummedUpEveryMillion) {
  const auto printed = run([](Scheduler&, Diagnostics& d) {
    for (int i = 0; i < 2'500'001; ++i) d.guestError("bus", "data abort at 0x60000000");
  });
  ASSERT_EQ(printed.size(), 4u) << ::testing::PrintToString(printed);
  EXPECT_EQ(printed[1], "[0.000000000 s] bus: guest error: data abort at 0x60000000 ... repeated 1,000,000 times in "
                        "0.000 s of board time");
  EXPECT_EQ(printed[2], printed[1]);
  EXPECT_NE(printed[3].find("repeated 500,000 times"), std::string::npos) << printed[3];
}

// Two faults taking turns are both repetitions: neither interrupts the
// other's summary, and a message seen again after a quiet second is new.
TEST(DiagnosticsTest, AlternatingMessagesAndAQuietSecond) {
  const auto printed = run([](Scheduler& s, Diagnostics& d) {
    for (int i = 0; i < 10000; ++i) {
      s.setNow(Time{static_cast<std::uint64_t>(i)} * 50 * kMicrosecond);
      d.guestError("cpu", i % 2 ? "undefined instruction 0xe7f000f0 at 0x00000100" : "data abort at 0x00000104");
    }
    s.setNow(3 * kSecond);
    d.guestError("cpu", "data abort at 0x00000104");
  });
  ASSERT_EQ(printed.size(), 5u) << ::testing::PrintToString(printed);
  EXPECT_EQ(printed[0], "[0.000000000 s] cpu: guest error: data abort at 0x00000104");
  EXPECT_EQ(printed[1], "[0.000050000 s] cpu: guest error: undefined instruction 0xe7f000f0 at 0x00000100");
  EXPECT_EQ(printed[2],
            "[0.499900000 s] cpu: guest error: data abort at 0x00000104 ... repeated 4,999 times in 0.500 s of board "
            "time");
  EXPECT_EQ(printed[3],
            "[0.499950000 s] cpu: guest error: undefined instruction 0xe7f000f0 at 0x00000100 ... repeated 4,999 "
            "times in 0.500 s of board time");
  EXPECT_EQ(printed[4], "[3.000000000 s] cpu: guest error: data abort at 0x00000104");
}

// However many distinct messages a guest makes, the table stays bounded and
// the history holds the latest.
TEST(DiagnosticsTest, MemoryStaysBoundedForEndlesslyNewMessages) {
  run([](Scheduler& s, Diagnostics& d) {
    d.setEcho(false);
    for (std::uint32_t i = 0; i < 3 * Diagnostics::kDistinct; ++i) {
      s.setNow(Time{i} * kMicrosecond);
      d.guestError("cpu", "data abort at " + std::to_string(i));
    }
    EXPECT_EQ(d.all().size(), Diagnostics::kHistory);
    EXPECT_EQ(d.all().back().text, "data abort at " + std::to_string(3 * Diagnostics::kDistinct - 1));
    EXPECT_TRUE(d.contains("data abort at " + std::to_string(3 * Diagnostics::kDistinct - 1)));
    EXPECT_FALSE(d.contains("data abort at 0")) << "the least recently seen are dropped";
    EXPECT_EQ(d.total(), 3 * Diagnostics::kDistinct);
  });
}

}  // namespace
}  // namespace s3c2440
