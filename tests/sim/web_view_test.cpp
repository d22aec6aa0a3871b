// The page's side of the board on its own: the commands a page may send,
// and the frames made of the board's pins.
#include <gtest/gtest.h>

#include <string>

#include "core/board.h"
#include "io/buzzer_monitor.h"
#include "io/serial_feed.h"
#include "web/board_view.h"
#include "web/origin_check.h"
#include "web/page_input.h"

namespace s3c2440::web {
namespace {

// The result of receive is empty when the command was queued and otherwise holds the refusal text,
// so each row gives either nullptr or a piece of that text to search for. Pin names are taken in
// either case: "eint0" is accepted and "gph11" gets as far as the check of its port's range.
TEST(PageInput, ParsesEachCommandAndRefusesWithTheOffendingText) {
  struct Case {
    const char* message;
    const char* error;  // nullptr: taken
  };
  // In the last row each control character comes back as '?'. The expected text is split into two
  // literals because two question marks followed by an apostrophe form a trigraph where those are
  // enabled.
  const Case cases[] = {
      {"key hello\r", nullptr},       {"press EINT19", nullptr},     {"release eint0", nullptr},
      {"watch GPB5", nullptr},        {"unwatch GPB5", nullptr},     {"pause", nullptr},
      {"speed fast", nullptr},        {"pause-at 6.5s", nullptr},    {"key", "'key' needs the keys"},
      {"pause-at soon", "'soon' is not a time"},
      {"press GPB5", "'GPB5' is not one of the board's buttons: EINT0 EINT1"},
      {"press EINT24", "'EINT24' is not a pin"},  {"watch GPK1", "'GPK1' is not a pin"},
      {"watch GPA23", "'GPA23': port A has no pin 23 (0-22)"},  {"unwatch gph11", "'gph11': port H has no pin 11 (0-10)"},
      {"speed 2x", "speed '2x': the speed is 'real' or 'fast'"},
      {"reset now", "'reset' takes nothing after it"},  {"", "'' is not a command"},
      {"\x01\x02", "'?" "?' is not a command"},
  };
  for (const Case& c : cases) {
    // A new input for each row, so the size and emptiness checks below see this message alone.
    PageInput input;
    const auto error = input.receive(c.message);
    if (!c.error) {
      // The streamed operands are evaluated only if the expectation fails, which is when the
      // optional has a value to dereference.
      EXPECT_FALSE(error) << c.message << ": " << *error;
      EXPECT_EQ(input.take().size(), 1u) << c.message;
    } else {
      ASSERT_TRUE(error) << c.message;
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
      EXPECT_TRUE(input.empty());
    }
  }
}

// The two limits are separate: the number of queued commands, and the total bytes of keys in them.
// Both are inclusive, and a refused command leaves the queue as it was.
TEST(PageInput, TheQueueIsBoundedInCommandsAndKeys) {
  PageInput input;
  for (std::size_t i = 0; i < PageInput::kMaxCommands; ++i) ASSERT_FALSE(input.receive("pause"));
  EXPECT_TRUE(input.receive("continue"));
  EXPECT_EQ(input.take().size(), PageInput::kMaxCommands);
  EXPECT_FALSE(input.receive("key " + std::string(PageInput::kMaxKeyBytes, 'a')));
  const auto refused = input.receive("key b");
  ASSERT_TRUE(refused);
  // The number in the text is kMaxKeyBytes written out, so it must change together with that
  // constant.
  EXPECT_NE(refused->find("4096 bytes are still waiting"), std::string::npos) << *refused;
  input.take();
  EXPECT_FALSE(input.receive("key b"));  // taken by the board: room again
}

// The host must be a loopback name with the server's own port, where a missing port counts as 80.
// Near misses such as port 80800 or a longer name beginning with "localhost" fail, so comparing
// prefixes would not do.
TEST(OriginCheck, HostAndOrigin) {
  EXPECT_TRUE(hostAllowed("127.0.0.1:8080", 8080));
  EXPECT_TRUE(hostAllowed("LOCALHOST:8080", 8080));
  EXPECT_TRUE(hostAllowed("localhost", 80));
  EXPECT_FALSE(hostAllowed("localhost", 8080));
  EXPECT_FALSE(hostAllowed("127.0.0.1:80800", 8080));
  EXPECT_FALSE(hostAllowed("127.0.0.2:8080", 8080));
  EXPECT_FALSE(hostAllowed("localhost.evil.example:8080", 8080));
  EXPECT_FALSE(hostAllowed(":8080", 8080));
  // The flag tells an absent origin, which passes, from one that is present but empty, which does
  // not. A present origin must match the host as written: localhost does not stand for 127.0.0.1.
  EXPECT_TRUE(originAllowed("", false, "127.0.0.1:8080"));
  EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", true, "127.0.0.1:8080"));
  EXPECT_FALSE(originAllowed("", true, "127.0.0.1:8080"));
  EXPECT_FALSE(originAllowed("http://localhost:8080", true, "127.0.0.1:8080"));
  EXPECT_FALSE(originAllowed("http://127.0.0.1:8080.evil.example", true, "127.0.0.1:8080"));
}

class BoardViewTest : public ::testing::Test {
 protected:
  BoardViewTest() { board.diagnostics().setEcho(false); }
  PageCommand pin(PageCommand::Kind kind, char port, int n) {
    PageCommand c{kind};
    c.port = port;
    c.pin = n;
    return c;
  }
  // Declared first because the members below are constructed from it, and view from uart0 and
  // buzzer too; they are destroyed in the reverse order.
  Board board;
  BuzzerMonitor buzzer{board.gpio()};
  SerialFeed uart0{board.scheduler(), board.uart(0)};
  BoardView view{board, uart0, buzzer};
};

TEST_F(BoardViewTest, AButtonPressIsTheButtonsPinGoingLowAtItsInstant) {
  board.advanceIdle(kMillisecond);
  view.apply(pin(PageCommand::Press, 'F', 0));
  const std::string pressed = view.frame({});
  EXPECT_NE(pressed.find("{\"name\":\"EINT0\",\"level\":0,\"more\":0,\"changes\":[[0.001000000,0]]}"),
            std::string::npos)
      << pressed;
  EXPECT_FALSE(board.gpio().pin('F', 0));
  // The argument is the instant to reach, not a span: the next frame runs from 1 ms to 2 ms.
  board.advanceIdle(2 * kMillisecond);
  view.apply(pin(PageCommand::Release, 'F', 0));
  const std::string released = view.frame({});
  EXPECT_NE(released.find("\"from\":0.001000000,\"time\":0.002000000"), std::string::npos) << released;
  EXPECT_NE(released.find("{\"name\":\"EINT0\",\"level\":1,\"more\":0,\"changes\":[[0.002000000,1]]}"),
            std::string::npos)
      << released;
}

TEST_F(BoardViewTest, ASignalFasterThanAFrameCarriesSendsItsFirstChangesAndACount) {
  view.apply(pin(PageCommand::Watch, 'G', 2));
  const std::size_t toggles = BoardView::kChangesPerFrame + 44;
  for (std::size_t i = 0; i < toggles; ++i) {
    board.advanceIdle(kMicrosecond);
    // The first step drives the pin low and counts as a change, so the pin has to start high. The
    // last index must be odd to end at level 1, which needs an even kChangesPerFrame.
    board.gpio().setInputLevel('G', 2, i % 2 == 1);
  }
  const std::string f = view.frame({});
  const std::size_t at = f.find("{\"name\":\"GPG2\",\"level\":1,\"more\":44,");
  ASSERT_NE(at, std::string::npos) << f.substr(0, 400);
  const std::string gpg2 = f.substr(at, f.find("]]}", at) - at);
  // One bracket opens the list and one opens each change, hence the extra 1.
  EXPECT_EQ(std::count(gpg2.begin(), gpg2.end(), '['), static_cast<long>(BoardView::kChangesPerFrame) + 1);
  // The next frame starts afresh.
  const std::string next = view.frame({});
  EXPECT_NE(next.find("{\"name\":\"GPG2\",\"level\":1,\"more\":0,\"changes\":[]}"), std::string::npos);
  view.apply(pin(PageCommand::Unwatch, 'G', 2));
  EXPECT_EQ(view.frame({}).find("GPG2"), std::string::npos);
}

// The commands go straight to the view, past PageInput's own limit, so this is the bound on the
// serial line. The count of dropped keys is in bytes: all 4 of "more".
TEST_F(BoardViewTest, KeysGoOnTheLineUntilItHoldsTheLimit) {
  PageCommand keys{PageCommand::Keys};
  keys.keys = std::string(PageInput::kMaxKeyBytes, 'k');
  view.apply(keys);
  EXPECT_EQ(uart0.queued(), PageInput::kMaxKeyBytes);
  keys.keys = "more";
  view.apply(keys);
  EXPECT_EQ(uart0.queued(), PageInput::kMaxKeyBytes);
  EXPECT_NE(view.frame({}).find("\"keysDropped\":4"), std::string::npos);
}

}  // namespace
}  // namespace s3c2440::web
