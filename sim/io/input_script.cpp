/*
 * Turns timed input, from script files or single options, into events on the board's scheduler.
 * InputScript gathers steps and line watches: parseFile reads a bounded file and hands it to
 * parse, while addInput, addPress and addStopOnLine append to the same lists. ScriptRunner then
 * makes each typing or pin step an event, folds the stop steps into one earliest time, and listens
 * to the UARTs for the watched lines. Malformed text throws std::invalid_argument, which parse
 * rethrows as std::runtime_error with the origin and line number. The script has to be complete
 * before the runner is built, as the runner reads it once, in its constructor.
 */
#include "io/input_script.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/command_line.h"

namespace s3c2440 {

Time parseInstant(std::string_view text) {
  std::string_view number = text;
  Time unit = kSecond;
  // The two-letter units are tried before "s", which both end in: "250ms" would otherwise leave
  // "250m" as the number. Without a suffix the number is in seconds.
  if (number.ends_with("ms")) number.remove_suffix(2), unit = kMillisecond;
  else if (number.ends_with("us")) number.remove_suffix(2), unit = kMicrosecond;
  else if (number.ends_with("s")) number.remove_suffix(1);
  // Zero is answered here without parseSeconds. The text must begin with 0 and hold at most one
  // point, so "0.0" passes, while "0.0.0" and ".0" go on to the parser.
  if (!number.empty() && number[0] == '0' && number.find_first_not_of("0.") == std::string_view::npos &&
      number.find('.') == number.rfind('.'))
    return 0;  // zero: 0, 0.0, 0s
  const Parsed<Time> t = parseSeconds(number, unit);  // bounded in its unit: 300000000ms is 300000 s
  if (!t.ok()) throw std::invalid_argument(fmt::format("'{}' is not a time such as 2.5s, 250ms or 100us", text));
  return t.value();
}

std::pair<char, int> parsePin(std::string_view text) {
  // Gives -1 for anything but one or two digits within max; the length limit also keeps std::stoi
  // from overflowing.
  const auto number = [&](std::string_view digits, int max) {
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return -1;
    const int n = std::stoi(std::string(digits));
    return n <= max ? n : -1;
  };
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string_view u(upper);
  if (u.starts_with("EINT")) {
    const int n = number(u.substr(4), 23);
    // The external interrupts lie on two ports: EINT0 to EINT7 are F0 to F7 and EINT8 to EINT23
    // are G0 to G15, so EINT11 gives G3.
    if (n >= 0) return n < 8 ? std::pair{'F', n} : std::pair{'G', n - 8};
  } else if (u.size() >= 4 && u.starts_with("GP") && std::string_view("ABCDEFGHJ").find(u[2]) != std::string_view::npos) {
    // 31 is a bound for every port alike; whether the port has that pin is checked when
    // ScriptRunner asks the board for it.
    const int n = number(u.substr(3), 31);
    if (n >= 0) return {u[2], n};
  }
  throw std::invalid_argument(fmt::format("'{}' is not a pin: EINT0-EINT23 or GPxN such as GPF0", text));
}

namespace {

int parseUart(std::string_view text) {
  if (text.size() == 5 && (text.starts_with("uart") || text.starts_with("UART")) && text[4] >= '0' && text[4] <= '2')
    return text[4] - '0';
  throw std::invalid_argument(fmt::format("'{}' is not a UART: uart0, uart1 or uart2", text));
}

// Splits a statement into words; a double-quoted word keeps its spaces and
// its escapes (decoded later) and is marked by a leading '"'.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    // A # opens a comment where a word would begin; inside a word or a quoted text it is an
    // ordinary character.
    if (line[i] == '#') break;
    if (line[i] == '"') {
      // The word "a b" is kept as its opening quote and a b, without the closing quote, so that
      // quotedText can tell it from a bare word.
      std::string word = "\"";
      ++i;
      bool closed = false;
      while (i < line.size()) {
        // The backslash and the character after it are copied as a pair, so an escaped quote does
        // not close the text and an escaped backslash does not escape the quote that follows it.
        if (line[i] == '\\' && i + 1 < line.size()) {
          word += line.substr(i, 2);
          i += 2;
        } else if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          word += line[i++];
        }
      }
      if (!closed) throw std::invalid_argument("a quoted text is not closed");
      out.push_back(word);
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

std::string quotedText(const std::string& word) {
  if (word.empty() || word[0] != '"') throw std::invalid_argument(fmt::format("expected a \"quoted text\", not '{}'", word));
  return unescape(std::string_view(word).substr(1));
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw std::invalid_argument("a text ends in a lone backslash");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'e': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': {
        // Near the end of the text substr gives fewer than two characters, which the size test
        // refuses: \x4 at the end yields "4". After a good pair i rests on the second digit, and
        // the loop's own step moves past it.
        const std::string hex(text.substr(i + 1, 2));
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
          throw std::invalid_argument(fmt::format("'\\x{}' is not a byte: \\x takes two hex digits", hex));
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      default: throw std::invalid_argument(fmt::format("'\\{}' is not an escape (\\r \\n \\t \\b \\e \\\\ \\\" \\xHH)", text[i]));
    }
  }
  return out;
}

// Appends to what the script already holds, so several sources may be combined. Steps keep the
// order of their lines, not of their times. If a line is refused, the steps from the lines before
// it stay in the lists.
void InputScript::parse(std::string_view text, const std::string& origin) {
  std::size_t lineNumber = 0;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    try {
      std::vector<std::string> w = words(line);
      if (w.empty()) continue;
      // Handled before the time is parsed, as this is the one statement that begins with no
      // instant.
      if (w[0] == "stop-on-line") {
        LineWatch watch;
        std::size_t at = 1;
        // The optional UART moves the index of the text along: with three words w[1] is the UART
        // and w[2] the text, with two w[1] is the text. The check below then refuses any other
        // count; "type" works the same way one word later.
        if (w.size() == 3) watch.uart = parseUart(w[at++]);
        if (w.size() != at + 1) throw std::invalid_argument("stop-on-line takes [uartN] \"TEXT\"");
        watch.text = quotedText(w[at]);
        watches.push_back(watch);
        continue;
      }
      if (w.size() < 2) throw std::invalid_argument(fmt::format("'{}' needs a time and a command", line));
      // Stop is the kind to begin with, so the "stop" branch has nothing to set beyond the time.
      ScriptStep step{ScriptStep::Stop};
      step.at = parseInstant(w[0]);
      const std::string& command = w[1];
      if (command == "type") {
        step.kind = ScriptStep::Type;
        std::size_t at = 2;
        if (w.size() == 4) step.uart = parseUart(w[at++]);
        if (w.size() != at + 1) throw std::invalid_argument("type takes [uartN] \"TEXT\"");
        step.text = quotedText(w[at]);
      } else if (command == "press" || command == "release") {
        if (w.size() != 3) throw std::invalid_argument(fmt::format("{} takes one pin", command));
        step.kind = command == "press" ? ScriptStep::Press : ScriptStep::Release;
        std::tie(step.port, step.pin) = parsePin(w[2]);
      } else if (command == "stop") {
        if (w.size() != 2) throw std::invalid_argument("stop takes nothing more");
      } else {
        throw std::invalid_argument(
            fmt::format("'{}' is not a command: type, press, release, stop or stop-on-line", command));
      }
      steps.push_back(step);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(fmt::format("{}:{}: {}", origin, lineNumber, e.what()));
    }
  }
}

// Read with a bound, so a device or FIFO that never ends is refused once
// the bound is passed; a directory is no script.
void InputScript::parseFile(const std::string& path) {
  if (std::filesystem::is_directory(path))
    throw std::runtime_error(fmt::format("cannot read script {}: it is a directory", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read script {}: {}", path, std::strerror(errno)));
  std::string text;
  std::size_t lineStart = 0;
  char chunk[65536];
  // The last read usually comes up short and fails the stream, yet gcount still counts its bytes;
  // without the second test the tail of the file would be lost.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    const std::size_t before = text.size();
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes)
      throw std::runtime_error(fmt::format("script {}: longer than {} bytes", path, kMaxFileBytes));
    for (std::size_t i = before; i < text.size(); ++i)
      if (text[i] == '\n') lineStart = i + 1;
    // Measures the line still open at the end of this chunk. lineStart carries over between
    // chunks, so a line spread over several of them is measured from its true start.
    if (text.size() - lineStart > kMaxLineBytes)
      throw std::runtime_error(fmt::format("script {}:{}: a line longer than {} bytes", path,
                                           std::count(text.begin(), text.begin() + lineStart, '\n') + 1,
                                           kMaxLineBytes));
  }
  parse(text, path);
}

void InputScript::addInput(std::string_view timeColonText) {
  // Split at the first colon, so the text may hold more of them: 2.5s:a:b types "a:b".
  const std::size_t colon = timeColonText.find(':');
  if (colon == std::string_view::npos)
    throw std::invalid_argument(fmt::format("'{}' is not TIME:TEXT, e.g. 2.5s:'42\\r'", timeColonText));
  ScriptStep step{ScriptStep::Type};
  step.at = parseInstant(timeColonText.substr(0, colon));
  step.text = unescape(timeColonText.substr(colon + 1));
  steps.push_back(step);
}

void InputScript::addPress(std::string_view pinColonTimes) {
  const std::size_t colon = pinColonTimes.find(':');
  // The dash is sought after the colon. In EINT0:3.0s-3.1s the colon is at 5 and the dash at 10,
  // so the start is the four characters from 6 and the end is all that follows the dash.
  const std::size_t dash = pinColonTimes.find('-', colon == std::string_view::npos ? 0 : colon);
  if (colon == std::string_view::npos || dash == std::string_view::npos)
    throw std::invalid_argument(fmt::format("'{}' is not PIN:START-END, e.g. EINT0:3.0s-3.1s", pinColonTimes));
  ScriptStep press{ScriptStep::Press};
  std::tie(press.port, press.pin) = parsePin(pinColonTimes.substr(0, colon));
  press.at = parseInstant(pinColonTimes.substr(colon + 1, dash - colon - 1));
  ScriptStep release = press;
  release.kind = ScriptStep::Release;
  release.at = parseInstant(pinColonTimes.substr(dash + 1));
  // Equal times are accepted. Both steps are added after this check, so a refused option leaves no
  // press without its release.
  if (release.at < press.at)
    throw std::invalid_argument(fmt::format("'{}': the button is let go before it is pressed", pinColonTimes));
  steps.push_back(press);
  steps.push_back(release);
}

void InputScript::addStopOnLine(std::string_view text) { watches.push_back({0, unescape(text)}); }

ScriptRunner::ScriptRunner(Board& board, const InputScript& script, std::array<SerialFeed*, Uart::kChannels> feeds)
    : board_(board) {
  for (const ScriptStep& step : script.steps) {
    if (step.kind == ScriptStep::Stop) {
      // Stops become no events; the earliest of them is kept as a time.
      stopAt_ = std::min(stopAt_, step.at);
      continue;
    }
    std::function<void(Time)> action;
    if (step.kind == ScriptStep::Type) {
      SerialFeed* feed = feeds.at(step.uart);
      if (!feed) throw std::runtime_error(fmt::format("uart{} takes no input here", step.uart));
      action = [feed, text = step.text](Time) { feed->send(text); };
    } else {
      board.gpio().pin(step.port, step.pin);  // a pin the chip lacks is refused now, not at its time
      // A press drives the pin low and a release drives it high, as for a button that connects its
      // pin to ground.
      action = [&board, step](Time) { board.gpio().setInputLevel(step.port, step.pin, step.kind == ScriptStep::Release); };
    }
    // Each event is allocated on its own, so the one the scheduler was given keeps its address
    // while the vector grows.
    events_.push_back(std::make_unique<Event>("script", std::move(action)));
    // A step whose time has already passed is due at once: one for 1 s on a board standing at 3 s
    // is scheduled at 3 s.
    board.scheduler().schedule(*events_.back(), std::max(step.at, board.scheduler().now()));
  }
  for (const LineWatch& w : script.watches) {
    // On the heap for the same reason: the listener below keeps a pointer to it. Each watch
    // gathers its own line, even when two share a UART.
    watches_.push_back(std::make_unique<Watch>(Watch{w, {}}));
    Watch* watch = watches_.back().get();
    board.uart(w.uart).addTransmitListener([this, watch](std::uint8_t byte, Time) { sent(*watch, byte); });
  }
}

ScriptRunner::~ScriptRunner() {
  // The events are freed with the runner, so those still pending must leave the scheduler first.
  for (auto& e : events_) board_.scheduler().cancel(*e);
}

void ScriptRunner::sent(Watch& watch, std::uint8_t byte) {
  // A line ends with its line feed; a carriage return before it is no part of it.
  if (byte == '\r') return;
  if (byte != '\n') {
    watch.line += static_cast<char>(byte);
    return;
  }
  // Text is compared when its line ends, so a prompt without a line feed does not match until one
  // follows. The first match is kept in seen_ and asks for the stop; later ones change nothing.
  if (!seen_ && !watch.line.empty() && watch.line.find(watch.what.text) != std::string::npos) {
    seen_ = watch.line;
    board_.requestStop();
  }
  watch.line.clear();
}

// The same calls save and load. The counts go first, so a state from a script of another size is
// refused before any event or line is overwritten; the contents of the steps are not compared.
// stopAt_ is left out, as the constructor derives it from the script.
void ScriptRunner::state(StateIo& io) {
  std::uint64_t steps = events_.size(), watches = watches_.size();
  io(steps);
  io(watches);
  if (steps != events_.size() || watches != watches_.size())
    throw StateError(fmt::format("state is of an input script of {} steps and {} watched lines, this one has {} and {}",
                                 steps, watches, events_.size(), watches_.size()));
  for (auto& event : events_) io(*event);
  for (auto& watch : watches_) io(watch->line);
  io(seen_);
}

}  // namespace s3c2440
