// UART channel n (0x50000000 + 0x4000·n): 8N1 frames at PCLK / ((UBRDIV+1)·16),
// a holding register each way or, in FIFO mode, a 64-byte FIFO each way,
// pulse or level interrupt requests on the channel's RXD, TXD and ERR
// sub-sources, the receive time-out and loop-back. Each byte sent goes to the
// transmit listeners at the instant its stop bit ends; one event per frame,
// none per bit and no polling.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "peripherals/clock_power.h"
#include "peripherals/interrupt_controller.h"
#include "peripherals/peripheral.h"
#include "peripherals/record.h"

namespace s3c2440 {

struct WireByte {
  std::uint8_t value;
  Time end;  // the instant the frame's stop bit ends
};

class Uart final : public Peripheral {
 public:
  static constexpr int kChannels = 3;
  static constexpr std::size_t kFifoDepth = 64;
  static constexpr std::uint32_t baseOf(int channel) { return 0x50000000u + 0x4000u * channel; }

  // ULCON: the frame format and infrared mode.
  static constexpr Field kWordLength{"WORD_LENGTH", 0, 2}, kStopBits{"STOP_BITS", 2, 1},
                         kParity{"PARITY", 3, 3}, kInfrared{"INFRARED", 6, 1};
  // UCON. Transmit and receive modes: 0 off, 1 interrupt request or polling, 2 and 3 DMA.
  static constexpr Field kReceiveMode{"RX_MODE", 0, 2}, kTransmitMode{"TX_MODE", 2, 2},
                         kSendBreak{"SEND_BREAK", 4, 1}, kLoopBack{"LOOPBACK", 5, 1},
                         kRxErrorInterrupt{"RX_ERR_INT", 6, 1}, kRxTimeout{"RX_TIMEOUT", 7, 1},
                         kRxInterruptType{"RX_INT_TYPE", 8, 1}, kTxInterruptType{"TX_INT_TYPE", 9, 1},
                         kClockSelect{"CLK_SEL", 10, 2}, kFclkDivider{"FCLK_DIV", 12, 4};
  // CLK_SEL: 00 and 10 both take PCLK; 01 is UEXTCLK (a pin), 11 FCLK/n.
  static constexpr std::uint32_t kClockUext = 1, kClockFclk = 3;
  static constexpr bool clockIsPclk(std::uint32_t clockSelect) { return (clockSelect & 1) == 0; }
  // UFCON: FIFO mode, the self-clearing FIFO resets and the trigger levels.
  static constexpr Field kFifoEnable{"FIFO_EN", 0, 1}, kRxFifoReset{"RX_FIFO_RESET", 1, 1},
                         kTxFifoReset{"TX_FIFO_RESET", 2, 1}, kRxTrigger{"RX_TRIGGER", 4, 2},
                         kTxTrigger{"TX_TRIGGER", 6, 2};
  // UMCON
  static constexpr Field kRequestToSend{"RTS", 0, 1}, kAutoFlowControl{"AFC", 4, 1};
  // UFSTAT: the bytes in each FIFO; a full FIFO reads count 0 with its full bit set.
  static constexpr Field kRxFifoCount{"RX_COUNT", 0, 6}, kRxFifoFull{"RX_FULL", 6, 1},
                         kTxFifoCount{"TX_COUNT", 8, 6}, kTxFifoFull{"TX_FULL", 14, 1};
  // UTRSTAT
  static constexpr Field kRxReady{"RX_READY", 0, 1}, kTxBufferEmpty{"TX_BUFFER_EMPTY", 1, 1},
                         kTxEmpty{"TX_EMPTY", 2, 1};
  // UERSTAT
  static constexpr Field kOverrunError{"OVERRUN", 0, 1}, kParityError{"PARITY_ERR", 1, 1},
                         kFrameError{"FRAME_ERR", 2, 1}, kBreakDetect{"BREAK", 3, 1};
  // UBRDIV
  static constexpr Field kDivisor{"UBRDIV", 0, 16};

  Uart(int channel, Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clocks,
       InterruptController& intc);

  int channel() const { return channel_; }

  // Called at the end of each frame with its byte and that instant.
  void addTransmitListener(std::function<void(std::uint8_t, Time)> listener) {
    transmitListeners_.push_back(std::move(listener));
  }
  std::size_t transmitListeners() const { return transmitListeners_.size(); }
  std::uint64_t bytesSent() const { return bytesSent_; }  // since the board was made, resets included
  // A frame is on the wire (in the shift register); bytes wait behind it in
  // the holding register or the FIFO.
  bool sending() const { return shifting_.has_value(); }
  std::size_t bytesWaiting() const { return txFifo_.size(); }

  // PCLK / ((UBRDIV+1)·16) in whole hertz at this instant; 0 while UCON selects
  // a clock other than PCLK (see frameTime for what the transmitter does then).
  std::uint64_t baudRate() const;
  // One 8N1 frame (10 bit times) at the current setting.
  Time frameTime() const;

  // A byte arrives on the RX wire at scheduler.now() (the end of its stop bit).
  void receive(std::uint8_t byte);
  // Bytes lost because they arrived while the holding register or the FIFO was full.
  std::uint64_t receiveOverruns() const { return receiveOverruns_; }
  // Of those, the ones lost since the guest last read URXH (or since power-on):
  // a guest that never reads its receiver loses every byte after the first.
  std::uint64_t overrunsUnread() const { return overrunsUnread_; }

  // Every reset empties the channel; a frame on the wire is cut off. The
  // wire record survives: those bytes were sent.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;

 protected:
  std::uint32_t current(const RegisterSpec& r) const override;
  void onRead(const RegisterSpec& r) override;
  bool beforeWrite(const RegisterSpec& r, std::uint32_t value) override;
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  bool fifoMode() const;
  std::size_t depth() const;      // of the receive and transmit buffers: 1 or 64
  std::size_t rxTrigger() const;  // the receive request comes at this many bytes
  std::size_t txTrigger() const;  // the transmit request comes at this many bytes or fewer
  bool transmitEnabled() const;
  bool receiveEnabled() const;
  void startNextFrame();  // holding register or FIFO -> shift register, if both allow
  void frameEnded(Time end);
  void accept(std::uint8_t byte);  // from the RX line or the loop-back
  void rxTimedOut();
  void restartRxTimeout();
  void pulse(int subSource, const Field& mode, const Field& type);
  void updateLevelRequests();
  void fifoModeChanged(bool on);
  void reportUnmodelled(const RegisterSpec& reg, std::uint32_t value);

  const int channel_;
  Scheduler& scheduler_;
  ClockPower& clocks_;
  InterruptController& intc_;

  // The transmit and receive buffers: the holding registers (depth 1) or
  // the FIFOs, oldest byte first; and the transmit shift register. URXH
  // keeps the last byte read.
  std::deque<std::uint8_t> txFifo_, rxFifo_;
  std::optional<std::uint8_t> shifting_;
  Event frameEnd_;
  Event rxTimeout_;
  std::uint64_t receiveOverruns_ = 0;
  std::uint64_t overrunsUnread_ = 0;  // overruns since URXH was last read: only the first is reported

  std::uint64_t bytesSent_ = 0;
  std::vector<std::function<void(std::uint8_t, Time)>> transmitListeners_;
};

// The bytes a UART sent, with the instant each frame ended: everything, or
// the last `capacity` bytes. It must live as long as the UART sends.
class WireRecorder : public Record<WireByte> {
 public:
  explicit WireRecorder(Uart& uart, std::size_t capacity = kEverything);
  std::string text() const;  // the bytes kept, as a string
};

}  // namespace s3c2440
