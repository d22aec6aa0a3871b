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
constexpr RegisterSpec kUfstat{.name = "UFSTAT", .offset = 0x18, .width = 4, .access = Access::ReadOnly};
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
constexpr const RegisterSpec& UTXH = kRegisters[7];
constexpr const RegisterSpec& URXH = kRegisters[8];
constexpr const RegisterSpec& UBRDIV = kRegisters[9];
constexpr const RegisterSpec& UMCON = kRegisters[10];

constexpr std::uint32_t kUlcon8N1 = 0x3;  // word length 8, one stop bit, no parity
constexpr std::uint32_t kModeDisabled = 0, kModePolling = 1;  // 01: interrupt request or polling

constexpr std::uint64_t kPclksPerBit = 16;
constexpr std::uint64_t kBitsPerFrame = 10;  // start, 8 data, stop

}  // namespace

Uart::Uart(int channel, Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clocks,
           InterruptController& intc)
    : Peripheral(fmt::format("UART{}", channel), baseOf(channel), 0x1000, diagnostics),
      channel_(channel),
      scheduler_(scheduler),
      clocks_(clocks),
      intc_(intc),
      frameEnd_(fmt::format("uart{} tx", channel), [this](Time end) { frameEnded(end); }) {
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
  if (kClockSelect.get(reg(UCON))) return 0;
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
  Peripheral::reset(cause);
  shifting_.reset();
}

void Uart::setStatus(const Field& bit, bool on) {
  std::uint32_t& utrstat = reg(UTRSTAT);
  utrstat = bit.set(utrstat, on ? 1 : 0);
}

bool Uart::status(const Field& bit) const { return bit.get(reg(UTRSTAT)) != 0; }

// Transmit and receive mode 00 switch that direction off, as on the chip:
// a byte written then waits in the holding register, a byte arriving is lost.
// The DMA modes (10, 11) are reported when written and behave as mode 01.
bool Uart::transmitEnabled() const { return kTransmitMode.get(reg(UCON)) != kModeDisabled; }
bool Uart::receiveEnabled() const { return kReceiveMode.get(reg(UCON)) != kModeDisabled; }

void Uart::startNextFrame() {
  if (shifting_ || status(kTxBufferEmpty) || !transmitEnabled()) return;
  // The setting in force now times this whole frame; a later change of PCLK
  // or UBRDIV applies from the next frame on.
  shifting_ = static_cast<std::uint8_t>(reg(UTXH));
  setStatus(kTxBufferEmpty, true);
  scheduler_.schedule(frameEnd_, scheduler_.now() + frameTime());
  requestInterrupt(Request::Transmit);
}

void Uart::frameEnded(Time end) {
  const std::uint8_t byte = *shifting_;
  shifting_.reset();
  if (status(kTxBufferEmpty)) setStatus(kTxEmpty, true);
  ++bytesSent_;
  for (auto& listener : transmitListeners_) listener(byte, end);
  startNextFrame();
}

void Uart::receive(std::uint8_t byte) {
  if (!receiveEnabled()) {
    diagnostics_.guestError(name(), fmt::format("byte {:#04x} arrived with the receiver off "
                                                "(UCON {:#x}, bits 1:0 = 00); it is lost",
                                                byte, reg(UCON)));
    return;
  }
  // Decision: the unread byte is kept and the new one is lost.
  if (status(kRxReady)) {
    ++receiveOverruns_;
    reg(UERSTAT) |= kOverrunError.mask();
    diagnostics_.guestError(
        name(), fmt::format("receive overrun: byte {:#04x} lost, {:#04x} is still unread in URXH",
                            byte, reg(URXH)));
    requestInterrupt(Request::Error);
    return;
  }
  reg(URXH) = byte;
  setStatus(kRxReady, true);
  requestInterrupt(Request::Receive);
}

// Requests are edges: receive when a byte arrives, transmit when the holding
// register becomes empty, error on an overrun. The guest clears them in the
// interrupt controller; the level-type repetition of a still-empty holding
// register is not modelled.
void Uart::requestInterrupt(Request request) {
  const int base = kSubRxd0 + 3 * channel_;  // RXDn, TXDn, ERRn are consecutive
  const std::uint32_t ucon = reg(UCON);
  switch (request) {
    case Request::Receive:
      if (kReceiveMode.get(ucon) == kModePolling) intc_.requestSub(base);
      break;
    case Request::Transmit:
      if (kTransmitMode.get(ucon) == kModePolling) intc_.requestSub(base + 1);
      break;
    case Request::Error:
      if (kRxErrorInterrupt.get(ucon)) intc_.requestSub(base + 2);
      break;
  }
}

void Uart::onRead(const RegisterSpec& r) {
  if (&r == &UERSTAT) {
    reg(UERSTAT) = 0;  // Decision: reading the error status clears it, as the chip does.
  } else if (&r == &URXH) {
    if (status(kRxReady))
      setStatus(kRxReady, false);
    else
      diagnostics_.guestError(
          name(), fmt::format("read of URXH with no byte received (UTRSTAT bit 0 is 0); "
                              "returns the last byte again, {:#04x}",
                              reg(URXH)));
  }
}

bool Uart::beforeWrite(const RegisterSpec& r, std::uint32_t value) {
  // Decision: like the receive overrun, the byte already accepted is kept
  // and the new one is dropped, so the wire shows what the guest was told.
  if (&r == &UTXH && !status(kTxBufferEmpty)) {
    diagnostics_.guestError(
        name(), fmt::format("transmit overrun: UTXH written with {:#04x} while the holding "
                            "register still holds {:#04x} (UTRSTAT bit 1 is 0); {:#04x} dropped",
                            value, reg(UTXH), value));
    return false;
  }
  return true;
}

void Uart::onWrite(const RegisterSpec& r, std::uint32_t value, std::uint32_t) {
  if (&r == &UTXH) {
    setStatus(kTxBufferEmpty, false);
    setStatus(kTxEmpty, false);
    if (!transmitEnabled())
      diagnostics_.guestError(
          name(), fmt::format("UTXH written with {:#04x} while the transmitter is off (UCON "
                              "{:#x}, bits 3:2 = 00); the byte waits until UCON enables it",
                              value, reg(UCON)));
    startNextFrame();
    return;
  }
  if (&r == &UCON) startNextFrame();  // a byte held while transmit was off leaves now
  reportUnmodelled(r, value);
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
    if (kLoopBack.get(value)) report("loop-back mode is not modelled; sent bytes are not received");
    if (kClockSelect.get(value))
      report("only PCLK is modelled as the baud clock (bits 11:10 = 0); frames are timed on PCLK");
  } else if (&r == &UFCON) {
    if (kFifoEnable.get(value)) report("FIFO mode is not modelled; the channel works without FIFOs");
  } else if (&r == &UMCON) {
    if (kAutoFlowControl.get(value)) report("automatic flow control is not modelled");
  }
}

}  // namespace s3c2440
