/*
 * Turns bytes from a gdb connection into events and payloads back into frames, doing no I/O of its
 * own. Received bytes go through a state machine that collects the raw payload and its running
 * sum; once the checksum matches, the payload is decoded and appended as an event. The link then
 * picks the acknowledgement for that event and keeps the last frame for a resend. Decoder state
 * outlives a call, so a packet may arrive split over several reads.
 */
#include "io/gdb/packet.h"

#include <fmt/format.h>

namespace s3c2440::gdb {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PacketDecoder::feed(std::string_view bytes, std::vector<Incoming>& out) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
}

// Outside a packet, bytes with no case here fall through unused, while inside one 0x03, + and -
// are plain payload bytes. Events are appended, so the caller clears `out` if it reuses the
// vector.
void PacketDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<Incoming>& out) {
  for (const std::uint8_t b : bytes) {
    const char c = static_cast<char>(b);
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Body;
          raw_.clear();
          overlong_ = false;
          sum_ = 0;
        } else if (b == 0x03) {
          out.push_back({Incoming::Kind::Interrupt, {}});
        } else if (c == '+') {
          out.push_back({Incoming::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Incoming::Kind::Nak, {}});
        }
        break;
      case State::Body:
        if (c == '#') {
          state_ = State::Checksum1;
        } else if (c == '$') {
          raw_.clear();
          overlong_ = false;
          sum_ = 0;
        } else {
          // The sum wraps modulo 256 and covers the bytes as sent, before unescaping. It goes on
          // past kMaxPacket, so an overlong packet still passes its checksum and is reported as
          // too long, not as damaged.
          sum_ = static_cast<std::uint8_t>(sum_ + b);
          if (raw_.size() < kMaxPacket) raw_.push_back(c);
          else overlong_ = true;
        }
        break;
      case State::Checksum1:
        // A bad digit is held as -1 until the second character has come, so both checksum
        // characters are consumed before the verdict.
        checksumHigh_ = hexDigit(c);
        state_ = State::Checksum2;
        break;
      case State::Checksum2: {
        const int low = hexDigit(c);
        state_ = State::Idle;
        if (checksumHigh_ < 0 || low < 0) {
          out.push_back({Incoming::Kind::Bad, "checksum is not two hex digits", true});
        } else if (((checksumHigh_ << 4) | low) != sum_) {
          out.push_back({Incoming::Kind::Bad,
                         fmt::format("bad checksum {:02x}, the payload sums to {:02x}",
                                     (checksumHigh_ << 4) | low, sum_),
                         true});
        } else {
          finish(out);
        }
        break;
      }
    }
  }
}

// Runs only after the checksum matched, so the errors made here leave badChecksum false: the same
// bytes sent again would fail the same way.
void PacketDecoder::finish(std::vector<Incoming>& out) {
  if (overlong_) {
    out.push_back({Incoming::Kind::Bad, fmt::format("packet longer than {} bytes", kMaxPacket)});
    return;
  }
  Incoming in{Incoming::Kind::Packet, {}};
  std::string why;
  if (!decodePayload(raw_, in.data, why)) {
    out.push_back({Incoming::Kind::Bad, why});
    return;
  }
  out.push_back(std::move(in));
}

bool decodePayload(std::string_view raw, std::string& out, std::string& why) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '}') {
      // The increment steps onto the escaped byte, which is taken literally after the xor: }
      // followed by 0x03 gives #, and an escaped * starts no run.
      if (++i == raw.size()) {
        why = "escape at the end of the packet";
        return false;
      }
      out.push_back(static_cast<char>(raw[i] ^ 0x20));
    } else if (c == '*') {
      // A run: the previous byte repeated (count - 29) more times.
      if (out.empty() || ++i == raw.size()) {
        why = "run-length marker with nothing to repeat";
        return false;
      }
      const int count = static_cast<unsigned char>(raw[i]) - 29;
      // The count character must be 32 to 126, the printable range. In "0* " the space is 32, so
      // 32 - 29 = 3 more zeros follow and the result is "0000".
      if (count < 3 || count > 126 - 29) {
        why = fmt::format("bad run length {:#04x}", static_cast<unsigned char>(raw[i]));
        return false;
      }
      out.append(static_cast<std::size_t>(count), out.back());
    } else {
      out.push_back(c);
    }
    // Checked after each step, so a short packet full of runs cannot grow far: one step adds at
    // most 97 bytes before the limit stops it.
    if (out.size() > kMaxPacket) {
      why = fmt::format("packet longer than {} bytes once decoded", kMaxPacket);
      return false;
    }
  }
  return true;
}

// The checksum is taken over the escaped bytes, matching what the decoder sums. For "OK", 0x4f +
// 0x4b = 0x9a, so the frame is $OK#9a.
std::string frame(std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 8);
  f.push_back('$');
  std::uint8_t sum = 0;
  const auto put = [&](char c) {
    f.push_back(c);
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  for (const char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  f += fmt::format("#{:02x}", sum);
  return f;
}

std::string PacketLink::answer(const Incoming& in) {
  if (!acks_) return {};
  switch (in.kind) {
    case Incoming::Kind::Packet: return "+";
    // A packet that arrived intact but cannot be used is still acknowledged, since a nak would
    // only bring the same bytes again.
    case Incoming::Kind::Bad: return in.badChecksum ? "-" : "+";
    case Incoming::Kind::Nak: return last_;
    case Incoming::Kind::Ack:
    case Incoming::Kind::Interrupt: return {};
  }
  return {};
}

std::string PacketLink::send(std::string_view payload) {
  std::string f = frame(payload);
  // Kept even if no nak ever comes; once acks are off nothing is resent, so the copy is skipped.
  if (acks_) last_ = f;
  return f;
}

std::string toHex(std::string_view bytes) {
  return toHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// On false, `out` may already hold the bytes before the bad digit, so callers must not use it
// then.
bool fromHex(std::string_view hex, std::vector<std::uint8_t>& out) {
  out.clear();
  if (hex.size() % 2) return false;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return true;
}

}  // namespace s3c2440::gdb
