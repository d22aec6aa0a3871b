#include "io/buzzer_monitor.h"

namespace s3c2440 {

// A lone level change (a pin switched from input to a low output, say) is
// no tone: a stretch becomes an episode only once it holds two rising
// edges, one whole period. The toggles before the first rising edge still
// count for its start.
BuzzerMonitor::BuzzerMonitor(Gpio& gpio) {
  gpio.addPinListener([this](const PinChange& c) {
    if (c.port == 'B' && c.pin == 1) pinChanged(c);
  });
}

BuzzerEpisode BuzzerMonitor::Stretch::episode(Time end) const {
  const std::uint64_t cycles = rises - 1;
  const double span = toSeconds(lastRise - firstRise);
  return {first, end, span > 0 ? static_cast<double>(cycles) / span : 0.0, cycles};
}

void BuzzerMonitor::pinChanged(const PinChange& change) {
  if (!open(change.time)) {
    if (current_ && current_->isTone()) done_.push_back(current_->episode(current_->last));
    current_ = Stretch{change.time, change.time};
  }
  current_->last = change.time;
  if (change.level) {
    if (current_->rises++ == 0) current_->firstRise = change.time;
    current_->lastRise = change.time;
  }
}

std::vector<BuzzerEpisode> BuzzerMonitor::episodes(Time now) const {
  std::vector<BuzzerEpisode> all = done_;
  if (current_ && current_->isTone()) all.push_back(current_->episode(open(now) ? now : current_->last));
  return all;
}

bool BuzzerMonitor::sounding(Time now) const { return open(now) && current_->isTone(); }

void BuzzerMonitor::state(StateIo& io) {
  io(done_);
  io(current_);
}

}  // namespace s3c2440
