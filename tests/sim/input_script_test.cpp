// The input script's statements: times with their units, texts with their
// escapes, UARTs and pins by name; the command-line forms give the same steps.
#include "io/input_script.h"

#include <gtest/gtest.h>

namespace s3c2440 {
namespace {

// A time in milliseconds or microseconds is bounded in its own unit: board
// time holds 300,000 s however it is written.
TEST(InputScriptTest, ATimeInMillisecondsIsBoundedAsTheTimeItIs) {
  InputScript script;
  // 300,000,000 ms and 300,000,000,000 us are both 300,000 s, so the two steps must land on the
  // same instant.
  script.addInput("300000000ms:a");
  script.addInput("300000000000us:b");
  ASSERT_EQ(script.steps.size(), 2u);
  EXPECT_EQ(script.steps[0].at, 300000 * kSecond);
  EXPECT_EQ(script.steps[1].at, 300000 * kSecond);
  EXPECT_THROW(script.addInput("18443145000ms:c"), std::invalid_argument) << "past the end of board time";
}

TEST(InputScriptTest, StatementsBecomeStepsAtExactTimes) {
  InputScript script;
  // Two layers of escapes: C++ turns the first text into \x41\e\\\" and the script then reads that
  // as A, the escape character, a backslash and a quote.
  script.parse("# a comment\n"
               "0 type \"\\x41\\e\\\\\\\"\"   # trailing comment\n"
               "\n"
               "250ms type uart2 \"a b\"\n"
               "100us press EINT11\n"
               "1.5s release gpf3\n"
               "2 stop\n"
               "stop-on-line uart1 \"ok\"\n",
               "test.script");
  script.addInput("3s:\\r");
  script.addPress("EINT0:4s-4.1s");
  script.addStopOnLine("done");
  // Five steps come from the script, one from addInput and two from addPress, which makes eight.
  // Both stop-on-line forms go to the watches instead.
  ASSERT_EQ(script.steps.size(), 8u);
  // The first seven steps in order; the eighth, the release at 4.1 s, is checked after the loop.
  // EINT11 must resolve to port G pin 3 and EINT0 to port F pin 0, and a pin name may be in lower
  // case.
  const struct {
    ScriptStep::Kind kind;
    Time at;
    int uart;
    std::string text;
    char port;
    int pin;
  } expected[] = {
      {ScriptStep::Type, 0, 0, "A\x1b\\\"", 'F', 0},
      {ScriptStep::Type, 250 * kMillisecond, 2, "a b", 'F', 0},
      {ScriptStep::Press, 100 * kMicrosecond, 0, "", 'G', 3},
      {ScriptStep::Release, 1500 * kMillisecond, 0, "", 'F', 3},
      {ScriptStep::Stop, 2 * kSecond, 0, "", 'F', 0},
      {ScriptStep::Type, 3 * kSecond, 0, "\r", 'F', 0},
      {ScriptStep::Press, 4 * kSecond, 0, "", 'F', 0},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const ScriptStep& s = script.steps[i];
    EXPECT_EQ(s.kind, expected[i].kind);
    EXPECT_EQ(s.at, expected[i].at);
    // Only the fields that a kind uses are compared, so the port and pin in a Type row, or the
    // UART in a Press row, are mere filler.
    if (s.kind == ScriptStep::Type) {
      EXPECT_EQ(s.uart, expected[i].uart);
      EXPECT_EQ(s.text, expected[i].text);
    } else if (s.kind != ScriptStep::Stop) {
      EXPECT_EQ(s.port, expected[i].port);
      EXPECT_EQ(s.pin, expected[i].pin);
    }
  }
  EXPECT_EQ(script.steps.back().kind, ScriptStep::Release) << "--press gives a press and a release";
  EXPECT_EQ(script.steps.back().at, 4100 * kMillisecond);
  ASSERT_EQ(script.watches.size(), 2u);
  EXPECT_EQ(script.watches[0].uart, 1);
  EXPECT_EQ(script.watches[0].text, "ok");
  // Without a UART name the watch falls to UART 0, as typed input does.
  EXPECT_EQ(script.watches[1].uart, 0);
}

TEST(InputScriptTest, BadStatementsNameTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1s type \"open", "test.script:1: a quoted text is not closed"},
      {"1s type uart3 \"x\"", "test.script:1: 'uart3' is not a UART"},
      {"1s type x", "test.script:1: expected a \"quoted text\", not 'x'"},
      {"1s press", "test.script:1: press takes one pin"},
      {"1s stop now", "test.script:1: stop takes nothing more"},
      {"-1s stop", "test.script:1: '-1s' is not a time"},
      {"type \"x\"", "test.script:1: 'type' is not a time"},
      {"\n\n1s jump", "test.script:3: 'jump' is not a command"},
  };
  for (const auto& c : cases) {
    // A new script for every case, so that nothing left from a refused statement reaches the next
    // one.
    InputScript script;
    try {
      script.parse(c.text, "test.script");
      // Reached only when parse returns normally; without it, a bad statement that was accepted
      // would pass unnoticed.
      ADD_FAILURE() << c.text << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace s3c2440
