#include "peripherals/uart.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

namespace {

constexpr std::uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0C,
                        kUtrstat = 0x10, kUerstat = 0x14, kUfstat = 0x18, kUmstat = 0x1C,
                        kUtxh = 0x20, kUrxh = 0x24, kUbrdiv = 0x28;

constexpr std::uint32_t kUtrstatReset = 0x6;

// Channels 0 and 1 have modem control; on channel 2 offset 0x0C has no register.
constexpr RegisterSpec kRegistersWithModem[] = {
    {"ULCON", kUlcon, 4, 0},     {"UCON", kUcon, 4, 0},       {"UFCON", kUfcon, 4, 0},
    {"UMCON", kUmcon, 4, 0},     {"UTRSTAT", kUtrstat, 4, kUtrstatReset},
    {"UERSTAT", kUerstat, 4, 0}, {"UFSTAT", kUfstat, 4, 0},   {"UMSTAT", kUmstat, 4, 0},
    {"UTXH", kUtxh, 1, 0},       {"URXH", kUrxh, 1, 0},       {"UBRDIV", kUbrdiv, 4, 0},
};
constexpr RegisterSpec kRegistersNoModem[] = {
    {"ULCON", kUlcon, 4, 0},     {"UCON", kUcon, 4, 0},       {"UFCON", kUfcon, 4, 0},
    {"UTRSTAT", kUtrstat, 4, kUtrstatReset},
    {"UERSTAT", kUerstat, 4, 0}, {"UFSTAT", kUfstat, 4, 0},   {"UMSTAT", kUmstat, 4, 0},
    {"UTXH", kUtxh, 1, 0},       {"URXH", kUrxh, 1, 0},       {"UBRDIV", kUbrdiv, 4, 0},
};

// UTRSTAT
constexpr std::uint32_t kRxReady = 1u << 0, kTxBufferEmpty = 1u << 1, kTxEmpty = 1u << 2;
// UERSTAT
constexpr std::uint32_t kOverrunError = 1u << 0;
// ULCON: word length 8 (bits 1:0 = 3), one stop bit, no parity, normal mode.
constexpr std::uint32_t kUlcon8N1 = 0x3, kUlconFrameBits = 0x3F, kUlconInfrared = 1u << 6;
// UCON
constexpr std::uint32_t kRxModeShift = 0, kTxModeShift = 2, kModeMask = 0x3;
constexpr std::uint32_t kModeDisabled = 0, kModePolling = 1;  // 01: interrupt request or polling
constexpr std::uint32_t kSendBreak = 1u << 4, kLoopBack = 1u << 5, kRxErrorInterrupt = 1u << 6;
constexpr std::uint32_t kClockSelectShift = 10;  // bits 11:10, 0 = PCLK
// UFCON, UMCON
constexpr std::uint32_t kFifoEnable = 1u << 0, kAutoFlowControl = 1u << 4;

constexpr std::uint64_t kPclksPerBit = 16;
constexpr std::uint64_t kBitsPerFrame = 10;  // start, 8 data, stop

std::uint32_t field(std::uint32_t value, std::uint32_t shift) { return (value >> shift) & kModeMask; }

}  // namespace

Uart::Uart(int channel, Scheduler& scheduler, Diagnostics& diagnostics, ClockPower& clocks,
           InterruptController& intc)
    : Peripheral(fmt::format("uart{}", channel), baseOf(channel), 0x1000, diagnostics),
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
    defineRegisters(kRegistersWithModem);
  reset();
}

std::string Uart::wireText() const {
  std::string text;
  text.reserve(wire_.size());
  for (const auto& b : wire_) text.push_back(static_cast<char>(b.value));
  return text;
}

std::uint64_t Uart::baudRate() const {
  if ((ucon_ >> kClockSelectShift) & 0x3) return 0;
  return clocks_.pclk() / (((ubrdiv_ & 0xFFFF) + 1) * kPclksPerBit);
}

// Decision: a clock source other than PCLK (UEXTCLK, FCLK/n) is not modelled;
// the UCON write says so and the transmitter keeps timing its frames on PCLK,
// so the bytes still leave instead of hanging the guest.
Time Uart::frameTime() const {
  return cyclesToTime(kBitsPerFrame * kPclksPerBit * ((ubrdiv_ & 0xFFFF) + 1), clocks_.pclk());
}

void Uart::reset() {
  scheduler_.cancel(frameEnd_);  // a frame cut off by the reset never completes
  ulcon_ = ucon_ = ufcon_ = umcon_ = uerstat_ = ubrdiv_ = 0;
  holding_.reset();
  shifting_.reset();
  received_.reset();
  lastReceived_ = 0;
}

std::uint32_t Uart::utrstat() const {
  std::uint32_t value = 0;
  if (received_) value |= kRxReady;
  if (!holding_) value |= kTxBufferEmpty;
  if (!holding_ && !shifting_) value |= kTxEmpty;
  return value;
}

// Transmit and receive mode 00 switch that direction off, as on the chip:
// a byte written then waits in the holding register, a byte arriving is lost.
// The DMA modes (10, 11) are reported when written and behave as mode 01.
bool Uart::transmitEnabled() const { return field(ucon_, kTxModeShift) != kModeDisabled; }
bool Uart::receiveEnabled() const { return field(ucon_, kRxModeShift) != kModeDisabled; }

void Uart::startNextFrame() {
  if (shifting_ || !holding_ || !transmitEnabled()) return;
  // The setting in force now times this whole frame; a later change of PCLK
  // or UBRDIV applies from the next frame on.
  shifting_ = holding_;
  holding_.reset();
  scheduler_.schedule(frameEnd_, scheduler_.now() + frameTime());
  requestInterrupt(Request::Transmit);
}

void Uart::frameEnded(Time end) {
  const std::uint8_t byte = *shifting_;
  shifting_.reset();
  wire_.push_back({byte, end});
  if (transmitListener_) transmitListener_(byte, end);
  startNextFrame();
}

void Uart::receive(std::uint8_t byte) {
  if (!receiveEnabled()) {
    diagnostics_.guestError(name(), fmt::format("byte {:#04x} arrived with the receiver off "
                                                "(UCON {:#x}, bits 1:0 = 00); it is lost",
                                                byte, ucon_));
    return;
  }
  // Decision: the unread byte is kept and the new one is lost.
  if (received_) {
    ++receiveOverruns_;
    uerstat_ |= kOverrunError;
    diagnostics_.guestError(
        name(), fmt::format("receive overrun: byte {:#04x} lost, {:#04x} is still unread in URXH",
                            byte, *received_));
    requestInterrupt(Request::Error);
    return;
  }
  received_ = byte;
  requestInterrupt(Request::Receive);
}

// Requests are edges: receive when a byte arrives, transmit when the holding
// register becomes empty, error on an overrun. The guest clears them in the
// interrupt controller; the level-type repetition of a still-empty holding
// register is not modelled.
void Uart::requestInterrupt(Request request) {
  const int base = kSubRxd0 + 3 * channel_;  // RXDn, TXDn, ERRn are consecutive
  switch (request) {
    case Request::Receive:
      if (field(ucon_, kRxModeShift) == kModePolling) intc_.requestSub(base);
      break;
    case Request::Transmit:
      if (field(ucon_, kTxModeShift) == kModePolling) intc_.requestSub(base + 1);
      break;
    case Request::Error:
      if (ucon_ & kRxErrorInterrupt) intc_.requestSub(base + 2);
      break;
  }
}

std::uint32_t Uart::readRegister(const RegisterSpec& reg) {
  switch (reg.offset) {
    case kUlcon: return ulcon_;
    case kUcon: return ucon_;
    case kUfcon: return ufcon_;
    case kUmcon: return umcon_;
    case kUtrstat: return utrstat();
    case kUerstat: {
      // Decision: reading the error status clears it, as the chip does.
      const std::uint32_t value = uerstat_;
      uerstat_ = 0;
      return value;
    }
    case kUfstat: return 0;  // FIFOs are not modelled: always empty
    case kUmstat: return 0;  // nothing drives nCTS
    case kUtxh:
      diagnostics_.guestError(name(), "read of UTXH, which is write-only; returns 0");
      return 0;
    case kUrxh:
      if (!received_) {
        diagnostics_.guestError(
            name(), fmt::format("read of URXH with no byte received (UTRSTAT bit 0 is 0); "
                                "returns the last byte again, {:#04x}",
                                lastReceived_));
        return lastReceived_;
      }
      lastReceived_ = *received_;
      received_.reset();
      return lastReceived_;
    case kUbrdiv: return ubrdiv_;
  }
  return 0;
}

void Uart::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  switch (reg.offset) {
    case kUlcon: ulcon_ = value; break;
    case kUcon:
      ucon_ = value;
      startNextFrame();  // a byte held while transmit was off leaves now
      break;
    case kUfcon: ufcon_ = value; break;
    case kUmcon: umcon_ = value; break;
    case kUbrdiv: ubrdiv_ = value; break;
    case kUtxh: {
      const auto byte = static_cast<std::uint8_t>(value);
      // Decision: like the receive overrun, the byte already accepted is kept
      // and the new one is dropped, so the wire shows what the guest was told.
      if (holding_) {
        diagnostics_.guestError(
            name(), fmt::format("transmit overrun: UTXH written with {:#04x} while the holding "
                                "register still holds {:#04x} (UTRSTAT bit 1 is 0); {:#04x} dropped",
                                byte, *holding_, byte));
        return;
      }
      holding_ = byte;
      if (!transmitEnabled())
        diagnostics_.guestError(
            name(), fmt::format("UTXH written with {:#04x} while the transmitter is off (UCON "
                                "{:#x}, bits 3:2 = 00); the byte waits until UCON enables it",
                                byte, ucon_));
      startNextFrame();
      return;
    }
    default:  // UTRSTAT, UERSTAT, UFSTAT, UMSTAT, URXH
      diagnostics_.guestError(
          name(), fmt::format("write of {:#x} to {}, which is read-only; ignored", value, reg.name));
      return;
  }
  reportUnmodelled(reg, value);
}

void Uart::reportUnmodelled(const RegisterSpec& reg, std::uint32_t value) {
  auto report = [&](std::string_view what) {
    diagnostics_.unimplemented(name(), fmt::format("{} = {:#x}: {}", reg.name, value, what));
  };
  switch (reg.offset) {
    case kUlcon:
      if (value & kUlconInfrared) report("infrared mode is not modelled; frames stay plain 8N1");
      if ((value & kUlconFrameBits) != kUlcon8N1)
        report("only 8 data bits, no parity, one stop bit are modelled; frames stay 8N1");
      break;
    case kUcon:
      if (field(value, kRxModeShift) > kModePolling || field(value, kTxModeShift) > kModePolling)
        report("DMA transfer modes are not modelled; the channel works as in polling mode");
      if (value & kSendBreak) report("sending a break is not modelled");
      if (value & kLoopBack) report("loop-back mode is not modelled; sent bytes are not received");
      if ((value >> kClockSelectShift) & 0x3)
        report("only PCLK is modelled as the baud clock (bits 11:10 = 0); frames are timed on PCLK");
      break;
    case kUfcon:
      if (value & kFifoEnable) report("FIFO mode is not modelled; the channel works without FIFOs");
      break;
    case kUmcon:
      if (value & kAutoFlowControl) report("automatic flow control is not modelled");
      break;
  }
}

}  // namespace s3c2440
