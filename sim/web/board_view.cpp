/*
 * Turns the board's activity into JSON for the pages and applies their commands to the board.
 * Listeners set in the constructor record level changes per signal and append UART0's bytes to the
 * console text; frame() reports what has gathered and clears the change records, so a second call
 * at once would find none. signals_ holds the board's own signals, the IRQ line among them, then
 * the watched pins. signalAt_ maps a pin to its index there, so the two must change together.
 * consoleMutex_ guards only the console text and its counters; the rest has no lock and must stay
 * on one thread.
 */
#include "web/board_view.h"

#include <fmt/format.h>

#include <stdexcept>

#include "web/json_text.h"

namespace s3c2440::web {

BoardView::BoardView(Board& board, SerialFeed& uart0, BuzzerMonitor& buzzer)
    : board_(board), uart0_(uart0), buzzer_(buzzer), signalAt_(('J' - 'A' + 1) * 32, -1) {
  for (int i = 0; i < 4; ++i) addSignal(fmt::format("GPF{}", 4 + i), 'F', 4 + i);
  addSignal("GPB1", 'B', 1);
  for (const Button& b : kButtons) addSignal(b.name, b.port, b.pin);
  // With 4 GPF pins, GPB1 and 10 buttons added, irq_ is 15 and the first watched pin gets index
  // 16. Unwatch relies on this order.
  irq_ = signals_.size();
  addSignal("IRQ", 0, 0);
  // addSignal() reads no level for port 0 and a Signal starts high, so the line's present level is
  // set here.
  signals_.back().level = board.intc().irqLine();
  board.gpio().addPinListener([this](const PinChange& c) {
    // Each port takes 32 slots, so GPB1 is slot 1 * 32 + 1 = 33. A slot of -1 is a pin that is not
    // traced.
    const int at = signalAt_[pinIndex(c.port, c.pin)];
    if (at >= 0) changed(signals_[at], c.time, c.level);
  });
  board.addIrqLineObserver([this](Time t, bool up) { changed(signals_[irq_], t, up); });
  board.uart(0).addTransmitListener([this](std::uint8_t byte, Time) { sent(byte); });
  lastFrame_ = board.now();
}

void BoardView::addSignal(std::string name, char port, int pin) {
  Signal s{std::move(name), port, pin};
  if (port != 0) {
    s.level = board_.gpio().pin(port, pin);
    // Taken before the push_back below, so the size is the index the new signal gets.
    signalAt_[pinIndex(port, pin)] = static_cast<int>(signals_.size());
  }
  signals_.push_back(std::move(s));
}

void BoardView::changed(Signal& s, Time t, bool level) {
  // The level follows every change, even those past the limit that are only counted, so a frame's
  // level is the final one.
  s.level = level;
  if (s.changes.size() < kChangesPerFrame) s.changes.emplace_back(t, level);
  else ++s.more;
}

void BoardView::sent(std::uint8_t byte) {
  const std::lock_guard lock(consoleMutex_);
  console_ += static_cast<char>(byte);
  // Trimming waits until the text passes 128 KiB and then cuts it to 64 KiB, so the remaining
  // bytes are not moved for each byte received. consoleEnd_ is not reduced: it is the stream
  // position just after the text's last byte.
  if (console_.size() > 2 * kConsoleHistory) console_.erase(0, console_.size() - kConsoleHistory);
  ++consoleEnd_;
}

void BoardView::apply(const PageCommand& c) {
  switch (c.kind) {
    case PageCommand::Keys:
      // The line into the UART has no flow control: what a guest does not
      // read is lost to overruns. A page that types faster than the line
      // carries loses the keys here instead of piling them up.
      if (uart0_.queued() + c.keys.size() > PageInput::kMaxKeyBytes) keysDropped_ += c.keys.size();
      else uart0_.send(c.keys);
      break;
    case PageCommand::Press:
    case PageCommand::Release:
      // As --press and a script's press do it: the pin pulled low, and let go.
      board_.gpio().setInputLevel(c.port, c.pin, c.kind == PageCommand::Release);
      break;
    case PageCommand::Watch: {
      const int index = pinIndex(c.port, c.pin);
      if (signalAt_[index] >= 0 || watched_ >= kWatchedPins) break;  // a pin the chip lacks was refused already
      addSignal(fmt::format("GP{}{}", c.port, c.pin), c.port, c.pin);
      ++watched_;
      break;
    }
    case PageCommand::Unwatch: {
      const int index = pinIndex(c.port, c.pin);
      const int at = signalAt_[index];
      // A pin that is not traced gives -1 and is ignored here as well.
      if (at <= static_cast<int>(irq_)) break;  // the board's own signals stay
      signals_.erase(signals_.begin() + at);
      signalAt_[index] = -1;
      // The erase moved later signals down by one: with watched pins at 16, 17 and 18, removing 17
      // turns index 18 into 17. Without this step their changes would go to the wrong signal.
      for (int& s : signalAt_)
        if (s > at) --s;
      --watched_;
      break;
    }
    default: break;  // the run's controls, not the board's
  }
}

std::string BoardView::frame(const FrameStatus& status) {
  const Time now = board_.now();
  ClockPower& clocks = board_.clocks();
  const Calendar rtc = board_.rtc().calendar();
  const auto episodes = buzzer_.episodes(now);
  const bool sounding = buzzer_.sounding(now);
  std::string f = fmt::format(
      "{{\"type\":\"frame\",\"from\":{:.9f},\"time\":{:.9f},\"instructions\":{},\"paused\":{},\"paced\":{},"
      "\"speed\":{:.3f},\"mode\":\"{}\",\"asleep\":{},\"fclk\":{},\"hclk\":{},\"pclk\":{},\"baud\":[{},{},{}],",
      toSeconds(lastFrame_), toSeconds(now), board_.instructionsRetired(), status.paused, status.paced, status.speed,
      modeName(board_.cpu().mode()), board_.sleep().asleep(), clocks.fclk(), clocks.hclk(), clocks.pclk(),
      board_.uart(0).baudRate(), board_.uart(1).baudRate(), board_.uart(2).baudRate());
  // The RTC's BCD registers as they are (the demonstration prints some in decimal).
  f += fmt::format("\"rtc\":[{},{},{},{},{},{},{}],", rtc.year, rtc.month, rtc.date, rtc.day, rtc.hour, rtc.min,
                   rtc.sec);
  f += fmt::format("\"buzzer\":{{\"on\":{},\"hz\":{:.1f}}},\"keysDropped\":{},", sounding,
                   sounding && !episodes.empty() ? episodes.back().hz : 0.0, keysDropped_);
  {
    const std::lock_guard lock(consoleMutex_);
    // Starts at the first unframed byte, but at most 16384 bytes back. With consoleFramed_ 20000
    // and consoleEnd_ 50000, it starts at 33616 and the bytes from 20000 on are skipped; "at" lets
    // the page see the gap. The inner min keeps the unsigned subtraction from wrapping early on.
    const std::uint64_t from = std::max(consoleFramed_, consoleEnd_ - std::min<std::uint64_t>(consoleEnd_, kConsolePerFrame));
    const std::size_t n = static_cast<std::size_t>(consoleEnd_ - from);
    f += fmt::format("\"console\":{{\"at\":{},\"data\":{}}},", from,
                     jsonString(std::string_view(console_).substr(console_.size() - n)));
    consoleFramed_ = consoleEnd_;
  }
  f += "\"signals\":[";
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    Signal& s = signals_[i];
    f += fmt::format("{}{{\"name\":\"{}\",\"level\":{},\"more\":{},\"changes\":[", i ? "," : "", s.name,
                     s.level ? 1 : 0, s.more);
    for (std::size_t j = 0; j < s.changes.size(); ++j)
      f += fmt::format("{}[{:.9f},{}]", j ? "," : "", toSeconds(s.changes[j].first), s.changes[j].second ? 1 : 0);
    f += "]}";
    s.changes.clear();
    s.more = 0;
  }
  f += "]}";
  lastFrame_ = now;
  return f;
}

std::string BoardView::greeting() const {
  std::string buttons;
  for (const Button& b : kButtons) buttons += fmt::format("{}\"{}\"", buttons.empty() ? "" : ",", b.name);
  const std::lock_guard lock(consoleMutex_);
  // consoleFramed_ is left alone, so the next frame can repeat bytes sent here; "at" gives the
  // stream position by which a page can tell the overlap.
  const std::size_t n = std::min(console_.size(), kConsoleHistory);
  return fmt::format("{{\"type\":\"hello\",\"buttons\":[{}],\"console\":{{\"at\":{},\"data\":{}}}}}", buttons,
                     consoleEnd_ - n, jsonString(std::string_view(console_).substr(console_.size() - n)));
}

}  // namespace s3c2440::web
