// Turns the buzzer pin's level changes into tones: each stretch of GPB1
// toggling, with no gap longer than kMaxGap, is one episode, with its start,
// end and the frequency measured from its rising edges.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/state_io.h"
#include "peripherals/gpio.h"

namespace s3c2440 {

struct BuzzerEpisode {
  Time start, end;      // first and last level change (or `now` while it sounds)
  double hz;            // cycles / (last rising edge - first rising edge)
  std::uint64_t cycles;  // whole periods between the first and the last rising edge
};

class BuzzerMonitor {
 public:
  // Toggles further apart than this end an episode: a tone below 50 Hz is
  // not taken for a tone.
  static constexpr Time kMaxGap = 10 * kMillisecond;

  void state(StateIo& io);

  // Listens to the pin changes of `gpio`, which must not outlive the monitor
  // while pins still change.
  explicit BuzzerMonitor(Gpio& gpio);

  // Every episode up to `now`, in order; one still sounding at `now` ends at `now`.
  std::vector<BuzzerEpisode> episodes(Time now) const;
  bool sounding(Time now) const;

 private:
  struct Stretch {
    Time first, last;        // first and last level change
    Time firstRise = 0, lastRise = 0;
    std::uint64_t rises = 0;
    BuzzerEpisode episode(Time end) const;
    bool isTone() const { return rises >= 2; }  // at least one whole period
  };
  void pinChanged(const PinChange& change);
  bool open(Time now) const { return current_ && now - current_->last <= kMaxGap; }

  std::vector<BuzzerEpisode> done_;
  std::optional<Stretch> current_;
};

}  // namespace s3c2440
