/*
 * Turns page messages into PageCommands and hands them from the server's thread to the run loop.
 * receive() parses without the lock, since parsing touches no shared state, then checks both
 * limits and queues under it; take() empties the queue. Errors in a message travel as
 * std::invalid_argument and come back as the reply's text.
 */
#include "web/page_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "io/input_script.h"
#include "peripherals/gpio.h"

namespace s3c2440::web {
namespace {

// Text for an error reply: cut to 40 bytes, with control characters replaced by '?', so a long or
// multi-line message cannot swell or break up the answer.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string shown(text.substr(0, kShown));
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return fmt::format("'{}{}'", shown, text.size() > kShown ? "..." : "");
}

PageCommand pinCommand(PageCommand::Kind kind, std::string_view name, bool buttonsOnly) {
  PageCommand c{kind};
  std::tie(c.port, c.pin) = parsePin(name);
  // The match is on port and pin, not on the name's spelling.
  if (buttonsOnly && std::none_of(std::begin(kButtons), std::end(kButtons),
                                  [&](const Button& b) { return b.port == c.port && b.pin == c.pin; })) {
    std::string names;
    for (const Button& b : kButtons) names += fmt::format("{}{}", names.empty() ? "" : " ", b.name);
    throw std::invalid_argument(fmt::format("{} is not one of the board's buttons: {}", quoted(name), names));
  }
  try {
    Gpio::requirePin(c.port, c.pin);
  } catch (const std::out_of_range& e) {
    // receive() catches only invalid_argument, and out_of_range is not derived from it, so the
    // error is converted to become a reply.
    throw std::invalid_argument(fmt::format("{}: {}", quoted(name), e.what()));
  }
  return c;
}

PageCommand parse(std::string_view message) {
  const std::size_t space = message.find(' ');
  const std::string_view word = message.substr(0, space);
  // Only the first space separates: "key  a" with two spaces sends a space and then "a".
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : message.substr(space + 1);
  const auto bare = [&](PageCommand::Kind kind) {
    if (!rest.empty()) throw std::invalid_argument(fmt::format("'{}' takes nothing after it", word));
    return PageCommand{kind};
  };
  if (word == "key") {
    if (rest.empty()) throw std::invalid_argument("'key' needs the keys after it");
    PageCommand c{PageCommand::Keys};
    c.keys = rest;
    return c;
  }
  if (word == "press") return pinCommand(PageCommand::Press, rest, true);
  if (word == "release") return pinCommand(PageCommand::Release, rest, true);
  if (word == "watch") return pinCommand(PageCommand::Watch, rest, false);
  if (word == "unwatch") return pinCommand(PageCommand::Unwatch, rest, false);
  if (word == "pause") return bare(PageCommand::Pause);
  if (word == "pause-at") {
    PageCommand c{PageCommand::PauseAt};
    c.at = parseInstant(rest);
    return c;
  }
  if (word == "continue") return bare(PageCommand::Continue);
  if (word == "step") return bare(PageCommand::Step);
  if (word == "reset") return bare(PageCommand::Reset);
  if (word == "speed") {
    if (rest != "real" && rest != "fast")
      throw std::invalid_argument(fmt::format("speed {}: the speed is 'real' or 'fast'", quoted(rest)));
    PageCommand c{PageCommand::Speed};
    c.fast = rest == "fast";
    return c;
  }
  throw std::invalid_argument(fmt::format(
      "{} is not a command: key, press, release, watch, unwatch, pause, pause-at, continue, step, reset or speed",
      quoted(word)));
}

}  // namespace

std::optional<std::string> PageInput::receive(std::string_view message) {
  // The kind is a placeholder until parse() assigns the command.
  PageCommand command{PageCommand::Pause};
  try {
    command = parse(message);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  const std::lock_guard lock(mutex_);
  if (queue_.size() >= kMaxCommands)
    return fmt::format("the board has {} commands still to take: this one is dropped", queue_.size());
  // The whole message is refused, never split: with 4000 bytes waiting, 96 more fit and 97 do not.
  // Commands without keys add 0 and pass.
  if (keyBytes_ + command.keys.size() > kMaxKeyBytes)
    return fmt::format("{} keys dropped: {} bytes are still waiting for UART0 (at most {})", command.keys.size(),
                       keyBytes_, kMaxKeyBytes);
  keyBytes_ += command.keys.size();
  queue_.push_back(std::move(command));
  return std::nullopt;
}

std::vector<PageCommand> PageInput::take() {
  const std::lock_guard lock(mutex_);
  // Reset under the same lock as the queue, so the count matches the keys still queued.
  keyBytes_ = 0;
  return std::exchange(queue_, {});
}

bool PageInput::empty() const {
  // The answer holds only for this moment; receive() may add a command right after.
  const std::lock_guard lock(mutex_);
  return queue_.empty();
}

}  // namespace s3c2440::web
