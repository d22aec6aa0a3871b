/*
 * Feeds a waveform file and a sound file from the running board. signals() and buzzer() subscribe
 * to the board's observers and each add a client that is told the time; both share one scheduler
 * event, which the first of them starts and tick() keeps rearming. Changes and ticks reach the
 * files only while the replay gate calls them fresh. The writers are captured by reference, so
 * they must live as long as the board can still call back.
 */
#include "io/board_recorders.h"

#include <fmt/format.h>

#include <algorithm>

#include <array>

namespace s3c2440 {

BoardRecorders::BoardRecorders(Board& board)
    : board_(board), tick_("recorders", [this](Time now) { tick(now); }) {}

// The event's callback uses this object, so it must leave the scheduler before the members go.
BoardRecorders::~BoardRecorders() { board_.scheduler().cancel(tick_); }

void BoardRecorders::tick(Time now) {
  if (board_.replay().fresh())
    for (auto& client : clients_) client(now);
  // Rearmed outside the gate's check, so the event keeps its 100 ms instants through a replayed
  // stretch too.
  board_.scheduler().schedule(tick_, now + kInterval);
}

void BoardRecorders::state(StateIo& io) {
  io(tick_);
  // A state saved by a run that recorded nothing: the files here still move on.
  if (io.restoring() && !clients_.empty() && !tick_.pending())
    board_.scheduler().schedule(tick_, board_.scheduler().now() + kInterval);
}

void BoardRecorders::signals(VcdWriter& vcd) {
  static constexpr std::array kModes = {Mode::User,  Mode::Fiq,       Mode::Irq,   Mode::Supervisor,
                                        Mode::Abort, Mode::Undefined, Mode::System};
  const Time now = board_.now();
  Gpio& gpio = board_.gpio();
  const int gpb1 = vcd.addSignal("GPB1", 1);
  const int led = vcd.addSignal("GPF4", 1);
  // The code below reaches pin 4 + i as led + i and mode i as mode + i, so each group must be
  // added in one unbroken run.
  for (int i = 1; i < 4; ++i) vcd.addSignal(fmt::format("GPF{}", 4 + i), 1);
  const int irq = vcd.addSignal("nIRQ_active", 1);
  const int mode = vcd.addSignal("mode_usr", 1);
  for (std::size_t i = 1; i < kModes.size(); ++i) vcd.addSignal(fmt::format("mode_{}", modeName(kModes[i])), 1);
  const int sleep = vcd.addSignal("sleep", 1);  // high while the chip sleeps

  ReplayGate& replay = board_.replay();
  const auto modeChanged = [&vcd, mode](Time t, Mode m) {
    for (std::size_t i = 0; i < kModes.size(); ++i) vcd.change(mode + static_cast<int>(i), t, kModes[i] == m);
  };
  vcd.change(gpb1, now, gpio.pin('B', 1));
  for (int i = 0; i < 4; ++i) vcd.change(led + i, now, gpio.pin('F', 4 + i));
  vcd.change(irq, now, board_.intc().irqLine());
  modeChanged(now, board_.cpu().mode());
  vcd.change(sleep, now, board_.sleep().asleep());
  vcd.start();

  gpio.addPinListener([&vcd, &replay, gpb1, led](const PinChange& c) {
    if (!replay.fresh()) return;
    if (c.port == 'B' && c.pin == 1) vcd.change(gpb1, c.time, c.level);
    // Pin 6, for example, goes to led + 6 - 4 = led + 2.
    if (c.port == 'F' && c.pin >= 4 && c.pin <= 7) vcd.change(led + c.pin - 4, c.time, c.level);
  });
  board_.addIrqLineObserver([&vcd, &replay, irq](Time t, bool up) {
    if (replay.fresh()) vcd.change(irq, t, up);
  });
  // After the first values, a change of mode changes two signals: the one
  // that goes low and the one that goes high (a mode loop makes millions).
  const auto indexOf = [](Mode m) {
    // A mode not in the table gives -1: the old signal goes low, and none goes high until a valid
    // mode comes.
    const auto* at = std::find(kModes.begin(), kModes.end(), m);
    return at == kModes.end() ? -1 : static_cast<int>(at - kModes.begin());
  };
  board_.setModeObserver([&vcd, &replay, mode, indexOf, shown = indexOf(board_.cpu().mode())](Time t, Mode m) mutable {
    // Leaving here keeps `shown` at the mode the file was last given.
    if (!replay.fresh()) return;
    const int now = indexOf(m);
    if (now == shown) return;
    if (shown >= 0) vcd.change(mode + shown, t, 0);
    if (now >= 0) vcd.change(mode + now, t, 1);
    shown = now;
  });
  board_.sleep().addListener([&vcd, &replay, sleep](Time t, bool asleep) {
    if (replay.fresh()) vcd.change(sleep, t, asleep);
  });
  clients_.push_back([&vcd](Time t) { vcd.advance(t); });
  // The event may already be running for the other file; it is scheduled once for both.
  if (!tick_.pending()) board_.scheduler().schedule(tick_, now + kInterval);
}

void BoardRecorders::buzzer(WavWriter& wav) {
  board_.gpio().addPinListener([&wav, &replay = board_.replay()](const PinChange& c) {
    if (replay.fresh() && c.port == 'B' && c.pin == 1) wav.level(c.time, c.level);
  });
  clients_.push_back([&wav](Time t) { wav.advance(t); });
  if (!tick_.pending()) board_.scheduler().schedule(tick_, board_.now() + kInterval);
}

}  // namespace s3c2440
