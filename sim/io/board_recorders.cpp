#include "io/board_recorders.h"

#include <fmt/format.h>

#include <array>

namespace s3c2440 {

void recordSignals(Board& board, VcdWriter& vcd) {
  static constexpr std::array kModes = {Mode::User,  Mode::Fiq,       Mode::Irq,   Mode::Supervisor,
                                        Mode::Abort, Mode::Undefined, Mode::System};
  const Time now = board.now();
  Gpio& gpio = board.gpio();
  const int gpb1 = vcd.addSignal("GPB1", 1);
  const int led = vcd.addSignal("GPF4", 1);
  for (int i = 1; i < 4; ++i) vcd.addSignal(fmt::format("GPF{}", 4 + i), 1);
  const int irq = vcd.addSignal("nIRQ_active", 1);
  const int mode = vcd.addSignal("mode_usr", 1);
  for (std::size_t i = 1; i < kModes.size(); ++i) vcd.addSignal(fmt::format("mode_{}", modeName(kModes[i])), 1);

  const auto modeChanged = [&vcd, mode](Time t, Mode m) {
    for (std::size_t i = 0; i < kModes.size(); ++i) vcd.change(mode + static_cast<int>(i), t, kModes[i] == m);
  };
  vcd.change(gpb1, now, gpio.pin('B', 1));
  for (int i = 0; i < 4; ++i) vcd.change(led + i, now, gpio.pin('F', 4 + i));
  vcd.change(irq, now, board.intc().irqLine());
  modeChanged(now, board.cpu().mode());
  vcd.start();

  gpio.addPinListener([&vcd, gpb1, led](const PinChange& c) {
    if (c.port == 'B' && c.pin == 1) vcd.change(gpb1, c.time, c.level);
    if (c.port == 'F' && c.pin >= 4 && c.pin <= 7) vcd.change(led + c.pin - 4, c.time, c.level);
  });
  board.setIrqLineObserver([&vcd, irq](Time t, bool up) { vcd.change(irq, t, up); });
  board.setModeObserver(modeChanged);
}

void recordBuzzer(Board& board, WavWriter& wav) {
  board.gpio().addPinListener([&wav](const PinChange& c) {
    if (c.port == 'B' && c.pin == 1) wav.level(c.time, c.level);
  });
}

}  // namespace s3c2440
