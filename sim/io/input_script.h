// Input at board times, so that a run with input repeats byte for byte:
// keys typed on a UART, buttons pressed on the GPIO pins, and the stop
// conditions of a test (a line seen on a UART, a time). One statement per
// line in a script file (--script), '#' starts a comment:
//
//   2.5s    type "42\r"             keys on UART0 from 2.5 s, one frame each at its baud
//   4s      type uart1 "hello\n"     on another UART
//   3.0s    press EINT0              the pin of EINT0 (GPF0) pulled low
//   3.1s    release EINT0            and let go (high again); GPG3 or EINT11 alike
//   60s     stop                     end the run at 60 s of board time
//           stop-on-line "Stop alarm"   end it once UART0 sends a line containing this
//           stop-on-line uart1 "ok"
//
// Times are seconds, with an optional unit: 2.5, 2.5s, 250ms, 100us. Text
// is in double quotes, with \r \n \t \b \e \\ \" and \xHH escapes. The
// command line's --input TIME:TEXT, --press PIN:START-END and
// --stop-on-line TEXT give the same statements.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/board.h"
#include "io/serial_feed.h"

namespace s3c2440 {

struct ScriptStep {
  enum Kind { Type, Press, Release, Stop } kind;
  Time at = 0;
  int uart = 0;      // Type
  std::string text;  // Type
  char port = 'F';   // Press, Release
  int pin = 0;
};

struct LineWatch {
  int uart = 0;
  std::string text;
};

// A pin: "EINT0".."EINT23" (GPF0-7, GPG0-15) or "GPF0", "GPG11", ... (any
// case), as the port's letter and the pin's number; throws
// std::invalid_argument naming the text.
std::pair<char, int> parsePin(std::string_view text);

// A board instant: "2.5s", "250ms", "100us", "2.5", "0"; throws
// std::invalid_argument naming the text.
Time parseInstant(std::string_view text);

struct InputScript {
  std::vector<ScriptStep> steps;
  std::vector<LineWatch> watches;

  // Statements of a script; throws std::runtime_error naming `origin`, the
  // line and the offending text.
  void parse(std::string_view text, const std::string& origin);
  // Throws std::runtime_error past kMaxFileBytes or a line past kMaxLineBytes.
  void parseFile(const std::string& path);
  static constexpr std::size_t kMaxFileBytes = 64u << 20, kMaxLineBytes = 64u << 10;
  // The command-line forms; throw std::invalid_argument with the message.
  void addInput(std::string_view timeColonText);   // TIME:TEXT
  void addPress(std::string_view pinColonTimes);   // PIN:START-END
  void addStopOnLine(std::string_view text);
};

// Decodes the escapes of a script's text; throws std::invalid_argument.
std::string unescape(std::string_view text);

// Runs a script on a board: each step is an event at its time.
class ScriptRunner {
 public:
  ScriptRunner(Board& board, const InputScript& script, std::array<SerialFeed*, Uart::kChannels> feeds);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // The earliest `stop` step, or kNever.
  Time stopTime() const { return stopAt_; }
  bool watching() const { return !watches_.empty(); }
  // The watched line that ended the run, if one did.
  const std::optional<std::string>& lineSeen() const { return seen_; }

  // Where the script is: the steps still to come and the lines being
  // watched, for a runner made from the same script.
  void state(StateIo& io);

 private:
  struct Watch {
    LineWatch what;
    std::string line;  // the line being sent
  };
  void sent(Watch& watch, std::uint8_t byte);

  Board& board_;
  std::vector<std::unique_ptr<Event>> events_;
  std::vector<std::unique_ptr<Watch>> watches_;
  Time stopAt_ = kNever;
  std::optional<std::string> seen_;
};

}  // namespace s3c2440
