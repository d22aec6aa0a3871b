// The receive side of a UART's wire, driven from outside the board: bytes
// given here go onto the RXD line one frame after another at the UART's
// baud rate of the moment, each arriving (Uart::receive) as its stop bit
// ends, one frame time after the previous one. The line has no flow
// control: a guest that does not read in time loses bytes by the UART's
// overrun rules, as on the chip.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "base/scheduler.h"
#include "peripherals/uart.h"

namespace s3c2440 {

class SerialFeed {
 public:
  SerialFeed(Scheduler& scheduler, Uart& uart);
  ~SerialFeed();
  SerialFeed(const SerialFeed&) = delete;
  SerialFeed& operator=(const SerialFeed&) = delete;

  // At scheduler.now(): the bytes follow what is already on the line; on an
  // idle line the first one starts now.
  void send(std::string_view bytes);
  std::size_t queued() const { return queue_.size(); }  // not yet arrived, the one on the line included
  // Called when the last byte given has arrived and the line is idle: a
  // source that holds more (a host port) gives the next bytes then.
  // The bytes still to come and the frame on the line.
  void state(StateIo& io) {
    io(queue_);
    io(frame_);
  }
  void setDrainedListener(std::function<void()> listener) { drained_ = std::move(listener); }

 private:
  void frameEnded(Time end);

  Scheduler& scheduler_;
  Uart& uart_;
  std::deque<std::uint8_t> queue_;
  Event frame_;
  std::function<void()> drained_;
};

}  // namespace s3c2440
