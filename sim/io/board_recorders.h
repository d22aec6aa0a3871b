// Wires the board's signals to the files that record them while it runs,
// and keeps those files moving with board time: every 100 ms of board time
// each one hears the time, so a steady signal is written as it stays
// steady instead of waiting for its next change.
#pragma once

#include <functional>
#include <vector>

#include "core/board.h"
#include "io/vcd_writer.h"
#include "io/wav_writer.h"

namespace s3c2440 {

class BoardRecorders {
 public:
  static constexpr Time kInterval = 100 * kMillisecond;

  explicit BoardRecorders(Board& board);
  ~BoardRecorders();
  BoardRecorders(const BoardRecorders&) = delete;
  BoardRecorders& operator=(const BoardRecorders&) = delete;

  // GPB1 (the buzzer), GPF4-GPF7 (the LEDs), the IRQ line, and the core's
  // mode as one 1-bit signal per mode (mode_usr ... mode_sys, exactly one
  // high while the mode is a valid one), which every viewer reads, sigrok
  // included; `sleep`, high while the chip sleeps. Initial values are those
  // of now; the header is written at once.
  void signals(VcdWriter& vcd);
  // The buzzer pin GPB1 (TOUT1) as sound.
  void buzzer(WavWriter& wav);
  // The next time the files hear: a board that goes back in time hears it
  // again at the same instants (what of it was written is not written twice:
  // base/replay_gate.h).
  void state(StateIo& io);

 private:
  void tick(Time now);

  Board& board_;
  Event tick_;
  std::vector<std::function<void(Time)>> clients_;
};

}  // namespace s3c2440
