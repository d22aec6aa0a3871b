/*
 * Feeds queued bytes into a UART one frame time apart, using a single event that is scheduled
 * again until the queue is empty.
 */
#include "io/serial_feed.h"

namespace s3c2440 {

SerialFeed::SerialFeed(Scheduler& scheduler, Uart& uart)
    : scheduler_(scheduler), uart_(uart), frame_(uart.name() + " RXD", [this](Time t) { frameEnded(t); }) {}

SerialFeed::~SerialFeed() { scheduler_.cancel(frame_); }

void SerialFeed::send(std::string_view bytes) {
  if (bytes.empty()) return;
  // A byte stays queued until its frame ends, so with a non-empty queue a frame is under way, and
  // rescheduling it here would delay that byte.
  const bool idle = queue_.empty();
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  if (idle) scheduler_.schedule(frame_, scheduler_.now() + uart_.frameTime());
}

void SerialFeed::frameEnded(Time end) {
  const std::uint8_t byte = queue_.front();
  queue_.pop_front();
  uart_.receive(byte);
  if (!queue_.empty()) scheduler_.schedule(frame_, end + uart_.frameTime());
  else if (drained_) drained_();
}

}  // namespace s3c2440
