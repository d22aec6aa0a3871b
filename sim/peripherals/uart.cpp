#include "peripherals/uart.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

using U = Uart;

constexpr Field kUlconFields[] = {U::kWordLength, U::kStopBits, U::kParity, U::kInfrared};
constexpr Field kUconFields[] = {U::kReceiveMode,      U::kTransmitMode,     U::kSendBreak,
                                 U::kLoopBack,         U::kRxErrorInterrupt, U::kRxTimeout,
                                 U::kRxInterruptType,  U::kTxInterruptType,  U::kClockSelect,
                                 U::kFclkDivider};
constexpr Field kUfconFields[] = {U::kFifoEnable, U::kRxFifoReset, U::kTxFifoReset, U::kRxTrigger, U::kTxTrigger};
constexpr Field kUmconFields[] = {U::kRequestToSend, U::kAutoFlowControl};
constexpr Field kUtrstatFields[] = {U::kRxReady, U::kTxBufferEmpty, U::kTxEmpty};
constexpr Field kUerstatFields[] = {U::kOverrunError, U::kParityError, U::kFrameError, U::kBreakDetect};
constexpr Field kUbrdivFields[] = {U::kDivisor};

constexpr RegisterSpec kUlcon{.name = "ULCON", .offset = 0x00, .width = 4, .fields = kUlconFields};
constexpr RegisterSpec kUcon{.name = "UCON", .offset = 0x04, .width = 4, .fields = kUconFields};
constexpr RegisterSpec kUfcon{.name = "UFCON", .offset = 0x08, .width = 4, .fields = kUfconFields};
constexpr RegisterSpec kUmcon{.name = "UMCON", .offset = 0x0C, .width = 4, .fields = kUmconFields};
constexpr RegisterSpec kUtrstat{.name = "UTRSTAT", .offset = 0x10, .width = 4,
                                .resetValue = U::kTxBufferEmpty.mask() | U::kTxEmpty.mask(),
                                .access = Access::ReadOnly, .fields = kUtrstatFields};
constexpr RegisterSpec kUerstat{.name = "UERSTAT", .offset = 0x14, .width = 4, .access = Access::ReadOnly,
                                .fields = kUerstatFields};
constexpr Field kUfstatFields[] = {U::kRxFifoCount, U::kRxFifoFull, U::kTxFifoCount, U::kTxFifoFull};
constexpr RegisterSpec kUfstat{.name = "UFSTAT", .offset = 0x18, .width = 4, .access = Access::ReadOnly,
                               .fields = kUfstatFields};
constexpr RegisterSpec kUmstat{.name = "UMSTAT", .offset = 0x1C, .width = 4, .access = Access::ReadOnly};
constexpr RegisterSpec kUtxh{.name = "UTXH", .offset = 0x20, .width = 1, .access = Access::WriteOnly};
constexpr RegisterSpec kUrxh{.name = "URXH", .offset = 0x24, .width = 1, .access = Access::ReadOnly};
constexpr RegisterSpec kUbrdiv{.name = "UBRDIV", .offset = 0x28, .width = 4, .fields = kUbrdivFields};

// Channels 0 and 1 have modem control; on channel 2 offset 0x0C has no
// register. UMCON comes last so that channel 2's list is the others' without it.
constexpr RegisterSpec kRegisters[] = {kUlcon,  kUcon, kUfcon, kUtrstat, kUerstat, kUfstat,
                                       kUmstat, kUtxh, kUrxh,  kUbrdiv,  kUmcon};
constexpr std::span<const RegisterSpec> kRegistersNoModem{kRegisters, std::size(kRegisters) - 1};
constexpr const RegisterSpec& ULCON = kRegisters[0];
constexpr const RegisterSpec& UCON = kRegisters[1];
constexpr const RegisterSpec& UFCON = kRegisters[2];
constexpr const RegisterSpec& UTRSTAT = kRegisters[3];
constexpr const RegisterSpec& UERSTAT = kRegisters[4];
constexpr const RegisterSpec& UFSTAT = kRegisters[5];
constexpr const RegisterSpec& UTXH = kRegisters[7];
constexpr const RegisterSpec& URXH = kRegisters[8];
constexpr const RegisterSpec& UBRDIV = kRegisters[9];
constexpr const RegisterSpec& UMCON = kRegisters[10];

constexpr std::uint32_t kUlcon8N1 = Uart::kWordLength.set(0, 3);  // 8 data bits, one stop bit, no parity
constexpr std::uint32_t kModeDisabled = 0, kModePolling = 1;  // 01: interrupt request or polling

constexpr std::uint64_t kPclksPerBit = 16;
constexpr std::uint64_t kBitsPerFrame = 10;  // start, 8 data, stop

// FIFO trigger levels by UFCON field value: the receive request comes once
// the Rx FIFO holds 1, 8, 16 or 32 bytes; the transmit request once the Tx
// FIFO is down to 0 (empty), 16, 32 or 48.
constexpr std::size_t kRxTriggerLevels[] = {1, 8, 16, 32};
constexpr std::size_t kTxTriggerLevels[] = {0, 16, 32, 48};

// The receive time-out comes when the Rx FIFO holds data and no frame has
// arrived for 3 word times (a word time is one frame at the current setting).
constexpr std::uint64_t kRxTimeoutFrames = 3;

}  // namespace

Uart::Uart(int channel, Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clocks,
           InterruptController& intc)
    : Peripheral(fmt::format("UART{}", channel), baseOf(channel), 0x1000, diagnostics),
      channel_(channel),
      scheduler_(scheduler),
      clocks_(clocks),
      intc_(intc),
      frameEnd_(fmt::format("uart{} tx", channel), [this](Time end) { frameEnded(end); }),
      rxTimeout_(fmt::format("uart{} rx time-out", channel), [this](Time) { rxTimedOut(); }) {
  if (channel < 0 || channel >= kChannels)
    throw std::invalid_argument(fmt::format("UART channel {} does not exist (0 to 2)", channel));
  if (channel == 2)
    defineRegisters(kRegistersNoModem);
  else
    defineRegisters(kRegisters);
  reset(ResetCause::PowerOn);
}

WireRecorder::WireRecorder(Uart& uart, std::size_t capacity) : Record(capacity) {
  uart.addTransmitListener([this](std::uint8_t byte, Time end) { add({byte, end}); });
}

std::string WireRecorder::text() const {
  std::string text;
  text.reserve(size());
  for (const WireByte& b : *this) text.push_back(static_cast<char>(b.value));
  return text;
}

std::uint64_t Uart::baudRate() const {
  if (!clockIsPclk(kClockSelect.get(reg(UCON)))) return 0;
  return clocks_.pclk() / ((kDivisor.get(reg(UBRDIV)) + 1) * kPclksPerBit);
}

// Decision: a clock source other than PCLK (UEXTCLK, FCLK/n) is not modelled;
// the UCON write says so and the transmitter keeps timing its frames on PCLK,
// so the bytes still leave instead of hanging the guest.
Time Uart::frameTime() const {
  return cyclesToTime(kBitsPerFrame * kPclksPerBit * (kDivisor.get(reg(UBRDIV)) + 1), clocks_.pclk());
}

void Uart::reset(ResetCause cause) {
  scheduler_.cancel(frameEnd_);  // a frame cut off by the reset never completes
  scheduler_.cancel(rxTimeout_);
  Peripheral::reset(cause);
  txFifo_.clear();
  rxFifo_.clear();
  shifting_.reset();
  updateLevelRequests();
}

bool Uart::fifoMode() const { return kFifoEnable.get(reg(UFCON)) != 0; }
std::size_t Uart::depth() const { return fifoMode() ? kFifoDepth : 1; }
std::size_t Uart::rxTrigger() const { return fifoMode() ? kRxTriggerLevels[kRxTrigger.get(reg(UFCON))] : 1; }
std::size_t Uart::txTrigger() const { return fifoMode() ? kTxTriggerLevels[kTxTrigger.get(reg(UFCON))] : 0; }

// Transmit and receive mode 00 switch that direction off, as on the chip:
// a byte written then waits in the holding register, a byte arriving is lost.
// The DMA modes (10, 11) are reported when written and behave as mode 01,
// without interrupt requests (a DMA request would take their place).
bool Uart::transmitEnabled() const { return kTransmitMode.get(reg(UCON)) != kModeDisabled; }
bool Uart::receiveEnabled() const { return kReceiveMode.get(reg(UCON)) != kModeDisabled; }

// Interrupt requests, as the manual gives them. Pulse type (UCON bit 8 for
// receive, bit 9 for transmit, 0): a request at the instant the condition
// begins. Level type (1): the request is held for as long as it lasts, so a
// request cleared in the interrupt controller comes back at once.
// - Receive: without FIFO, a byte in the holding register; with FIFO, the
//   Rx FIFO at or above its trigger level; and the receive time-out (UCON
//   bit 7, FIFO mode only), a pulse in either type.
// - Transmit: without FIFO, the holding register empty; with FIFO, the Tx
//   FIFO at or below its trigger level.
// - Error (UCON bit 6): a pulse at each receive overrun.
// Requests are made only in mode 01 (interrupt request or polling).
void Uart::pulse(int subSource, const Field& mode, const Field& type) {
  const std::uint32_t ucon = reg(UCON);
  if (mode.get(ucon) == kModePolling && !type.get(ucon)) intc_.requestSub(subSource);
}

void Uart::updateLevelRequests() {
  const std::uint32_t ucon = reg(UCON);
  const int rxd = kSubRxd0 + 3 * channel_, txd = rxd + 1;  // RXDn, TXDn, ERRn are consecutive
  intc_.holdSubRequest(rxd, kReceiveMode.get(ucon) == kModePolling && kRxInterruptType.get(ucon) &&
                                rxFifo_.size() >= rxTrigger());
  intc_.holdSubRequest(txd, kTransmitMode.get(ucon) == kModePolling && kTxInterruptType.get(ucon) &&
                                txFifo_.size() <= txTrigger());
}

void Uart::startNextFrame() {
  if (shifting_ || txFifo_.empty() || !transmitEnabled()) return;
  // The setting in force now times this whole frame; a later change of PCLK
  // or UBRDIV applies from the next frame on.
  shifting_ = txFifo_.front();
  txFifo_.pop_front();
  scheduler_.schedule(frameEnd_, scheduler_.now() + frameTime());
  if (txFifo_.size() == txTrigger()) pulse(kSubTxd0 + 3 * channel_, kTransmitMode, kTxInterruptType);
  updateLevelRequests();
}

// Decision: in loop-back mode (UCON bit 5) the transmitter's output goes to
// the channel's own receiver instead of the TXD pin, which stays idle, and
// the RXD pin is cut off: each frame arrives at the instant it ends.
void Uart::frameEnded(Time end) {
  const std::uint8_t byte = *shifting_;
  shifting_.reset();
  if (kLoopBack.get(reg(UCON))) {
    accept(byte);
  } else {
    ++bytesSent_;
    for (auto& listener : transmitListeners_) listener(byte, end);
  }
  startNextFrame();
}

void Uart::receive(std::uint8_t byte) {
  if (kLoopBack.get(reg(UCON))) {
    diagnostics_.guestError(name(), fmt::format("byte {:#04x} arrived on RXD in loop-back mode (UCON {:#x}, "
                                                "bit 5); the receiver hears the transmitter only: it is lost",
                                                byte, reg(UCON)));
    return;
  }
  accept(byte);
}

// Decision: a byte that finds the holding register or the FIFO full is an
// overrun: the bytes held are kept and the new one is lost.
void Uart::accept(std::uint8_t byte) {
  if (!receiveEnabled()) {
    diagnostics_.guestError(name(), fmt::format("byte {:#04x} arrived with the receiver off "
                                                "(UCON {:#x}, bits 1:0 = 00); it is lost",
                                                byte, reg(UCON)));
    return;
  }
  if (rxFifo_.size() == depth()) {
    ++receiveOverruns_;
    reg(UERSTAT) |= kOverrunError.mask();
    // Typing at a guest that never reads its receiver is one report, not
    // one per key; the summary counts the rest.
    if (overrunsUnread_++ == 0)
      diagnostics_.guestError(
          name(), fmt::format("receive overrun: byte {:#04x} lost, {} still unread ({:#04x} next in URXH); "
                              "until the guest reads its receiver, the bytes that follow are lost too, counted in "
                              "the summary",
                              byte, fifoMode() ? "the Rx FIFO is full," : "the holding register is", rxFifo_.front()));
    if (kRxErrorInterrupt.get(reg(UCON))) intc_.requestSub(kSubErr0 + 3 * channel_);
    return;
  }
  rxFifo_.push_back(byte);
  restartRxTimeout();
  if (rxFifo_.size() == rxTrigger()) pulse(kSubRxd0 + 3 * channel_, kReceiveMode, kRxInterruptType);
  updateLevelRequests();
}

// The time-out restarts with every byte received and every byte read, so a
// FIFO the guest leaves below its trigger level, or drains only in part, is
// never left without a request.
void Uart::restartRxTimeout() {
  if (fifoMode() && kRxTimeout.get(reg(UCON)) && !rxFifo_.empty())
    scheduler_.schedule(rxTimeout_, scheduler_.now() + kRxTimeoutFrames * frameTime());
  else
    scheduler_.cancel(rxTimeout_);
}

void Uart::rxTimedOut() {
  if (!fifoMode() || !kRxTimeout.get(reg(UCON)) || rxFifo_.empty()) return;
  if (kReceiveMode.get(reg(UCON)) == kModePolling) intc_.requestSub(kSubRxd0 + 3 * channel_);
}

std::uint32_t Uart::current(const RegisterSpec& r) const {
  if (&r == &UTRSTAT) {
    return kRxReady.set(0, !rxFifo_.empty()) | kTxBufferEmpty.set(0, txFifo_.empty()) |
           kTxEmpty.set(0, txFifo_.empty() && !shifting_);
  }
  if (&r == &UFSTAT) {
    // Decision: without FIFO mode there are no FIFOs to count; UFSTAT reads 0.
    if (!fifoMode()) return 0;
    return kRxFifoCount.set(0, static_cast<std::uint32_t>(rxFifo_.size())) |
           kRxFifoFull.set(0, rxFifo_.size() == kFifoDepth) |
           kTxFifoCount.set(0, static_cast<std::uint32_t>(txFifo_.size())) |
           kTxFifoFull.set(0, txFifo_.size() == kFifoDepth);
  }
  if (&r == &URXH && !rxFifo_.empty()) return rxFifo_.front();
  return reg(r);
}

void Uart::onRead(const RegisterSpec& r) {
  if (&r == &UERSTAT) {
    reg(UERSTAT) = 0;  // Decision: reading the error status clears it, as the chip does.
  } else if (&r == &URXH) {
    if (rxFifo_.empty()) {
      diagnostics_.guestError(
          name(), fmt::format("read of URXH with no byte received (UTRSTAT bit 0 is 0); "
                              "returns the last byte again, {:#04x}",
                              reg(URXH)));
      return;
    }
    reg(URXH) = rxFifo_.front();
    rxFifo_.pop_front();
    overrunsUnread_ = 0;
    restartRxTimeout();
    updateLevelRequests();
  }
}

bool Uart::beforeWrite(const RegisterSpec& r, std::uint32_t value) {
  // Decision: like the receive overrun, the bytes already accepted are kept
  // and the new one is dropped, so the wire shows what the guest was told.
  if (&r == &UTXH && txFifo_.size() == depth()) {
    diagnostics_.guestError(
        name(), fmt::format("transmit overrun: UTXH written with {:#04x} while {} (UTRSTAT bit 1 is 0); "
                            "{:#04x} dropped",
                            value,
                            fifoMode() ? "the Tx FIFO is full"
                                       : fmt::format("the holding register still holds {:#04x}", txFifo_.back()),
                            value));
    return false;
  }
  return true;
}

void Uart::onWrite(const RegisterSpec& r, std::uint32_t value, std::uint32_t previous) {
  if (&r == &UTXH) {
    txFifo_.push_back(static_cast<std::uint8_t>(value));
    if (!transmitEnabled())
      diagnostics_.guestError(
          name(), fmt::format("UTXH written with {:#04x} while the transmitter is off (UCON "
                              "{:#x}, bits 3:2 = 00); the byte waits until UCON enables it",
                              value, reg(UCON)));
    startNextFrame();
    updateLevelRequests();
    return;
  }
  if (&r == &UFCON) {
    // The FIFO resets clear themselves once done.
    if (kRxFifoReset.get(value)) rxFifo_.clear();
    if (kTxFifoReset.get(value)) txFifo_.clear();
    reg(UFCON) &= ~(kRxFifoReset.mask() | kTxFifoReset.mask());
    if (kFifoEnable.get(value ^ previous)) fifoModeChanged(kFifoEnable.get(value));
    restartRxTimeout();
  }
  if (&r == &UCON) {
    startNextFrame();  // a byte held while transmit was off leaves now
    restartRxTimeout();
  }
  updateLevelRequests();
  reportUnmodelled(r, value);
}

// Decision: switching FIFO mode keeps what fits. Turned on, the holding
// registers' bytes become the FIFOs' first; turned off, each buffer keeps its
// oldest byte and the rest are dropped and reported.
void Uart::fifoModeChanged(bool on) {
  if (on) return;
  auto keepOldest = [this](std::deque<std::uint8_t>& fifo, const char* which) {
    if (fifo.size() <= 1) return;
    diagnostics_.guestError(name(), fmt::format("FIFO mode turned off with {} bytes in the {} FIFO; the "
                                                "holding register keeps the oldest, {} dropped",
                                                fifo.size(), which, fifo.size() - 1));
    fifo.resize(1);
  };
  keepOldest(txFifo_, "Tx");
  keepOldest(rxFifo_, "Rx");
}

void Uart::reportUnmodelled(const RegisterSpec& r, std::uint32_t value) {
  auto report = [&](std::string_view what) {
    diagnostics_.unimplemented(name(), fmt::format("{} = {:#x}: {}", r.name, value, what));
  };
  if (&r == &ULCON) {
    if (kInfrared.get(value)) report("infrared mode is not modelled; frames stay plain 8N1");
    if ((value & (kWordLength.mask() | kStopBits.mask() | kParity.mask())) != kUlcon8N1)
      report("only 8 data bits, no parity, one stop bit are modelled; frames stay 8N1");
  } else if (&r == &UCON) {
    if (kReceiveMode.get(value) > kModePolling || kTransmitMode.get(value) > kModePolling)
      report("DMA transfer modes are not modelled; the channel works as in polling mode");
    if (kSendBreak.get(value)) report("sending a break is not modelled");
    if (!clockIsPclk(kClockSelect.get(value)))
      report("only PCLK is modelled as the baud clock (bits 11:10 = 00 or 10); frames are timed on PCLK");
  } else if (&r == &UMCON) {
    if (kAutoFlowControl.get(value)) report("automatic flow control is not modelled");
  }
}

void Uart::state(StateIo& io) {
  Peripheral::state(io);
  io(txFifo_);
  io(rxFifo_);
  io(shifting_);
  io(frameEnd_);
  io(rxTimeout_);
  io(receiveOverruns_);
  io(overrunsUnread_);
  io(bytesSent_);
}

}  // namespace s3c2440
