// UART channel n (0x50000000 + 0x4000·n): one holding register and one shift
// register each way (FIFOs off), 8N1 frames at PCLK / ((UBRDIV+1)·16).
// Every byte sent is recorded with the instant its stop bit ends; one event
// per frame, none per bit and no polling.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "peripherals/clock_power.h"
#include "peripherals/interrupt_controller.h"
#include "peripherals/peripheral.h"

namespace s3c2440 {

struct WireByte {
  std::uint8_t value;
  Time end;  // the instant the frame's stop bit ends
};

class Uart final : public Peripheral {
 public:
  static constexpr int kChannels = 3;
  static constexpr std::uint32_t baseOf(int channel) { return 0x50000000u + 0x4000u * channel; }

  Uart(int channel, Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clocks,
       InterruptController& intc);

  int channel() const { return channel_; }

  const std::vector<WireByte>& wire() const { return wire_; }  // every byte sent, in order
  std::string wireText() const;                                // the same bytes as a string
  // Called at the end of each frame with its byte and that instant.
  void setTransmitListener(std::function<void(std::uint8_t, Time)> listener) {
    transmitListener_ = std::move(listener);
  }

  // PCLK / ((UBRDIV+1)·16) in whole hertz at this instant; 0 while UCON selects
  // a clock other than PCLK (see frameTime for what the transmitter does then).
  std::uint64_t baudRate() const;
  // One 8N1 frame (10 bit times) at the current setting.
  Time frameTime() const;

  // A byte arrives on the RX wire at scheduler.now().
  void receive(std::uint8_t byte);
  // Bytes lost because they arrived while an earlier one was still unread.
  std::uint64_t receiveOverruns() const { return receiveOverruns_; }

  // The wire record survives a reset: those bytes were sent.
  void reset() override;

 protected:
  std::uint32_t readRegister(const RegisterSpec& reg) override;
  void writeRegister(const RegisterSpec& reg, std::uint32_t value) override;

 private:
  enum class Request { Receive, Transmit, Error };

  std::uint32_t utrstat() const;
  bool transmitEnabled() const;
  bool receiveEnabled() const;
  void startNextFrame();  // holding register -> shift register, if both allow
  void frameEnded(Time end);
  void requestInterrupt(Request request);
  void reportUnmodelled(const RegisterSpec& reg, std::uint32_t value);

  const int channel_;
  Scheduler& scheduler_;
  ClockPower& clocks_;
  InterruptController& intc_;

  std::uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, uerstat_ = 0, ubrdiv_ = 0;
  std::optional<std::uint8_t> holding_;   // transmit holding register
  std::optional<std::uint8_t> shifting_;  // byte in the transmit shift register
  Event frameEnd_;
  std::optional<std::uint8_t> received_;  // unread byte in the receive buffer
  std::uint8_t lastReceived_ = 0;         // what URXH holds once read
  std::uint64_t receiveOverruns_ = 0;

  std::vector<WireByte> wire_;
  std::function<void(std::uint8_t, Time)> transmitListener_;
};

}  // namespace s3c2440
