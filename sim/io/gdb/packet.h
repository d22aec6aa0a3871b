// The GDB remote protocol's packet layer: framing ($payload#cc), checksums,
// acknowledgements (+/-, and none after QStartNoAckMode), escapes (} then
// the byte xor 0x20), run-length encoding (x*n), and Ctrl-C (0x03) between
// packets. It knows nothing of commands, so it can be fed any bytes at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace s3c2440::gdb {

// The largest packet accepted, as sent (escaped) and as decoded; advertised
// to gdb as PacketSize so it never sends more.
inline constexpr std::size_t kMaxPacket = 16384;

// What the other side sent, one event at a time.
struct Incoming {
  enum class Kind {
    Packet,     // a well-formed packet: `data` is the decoded payload
    Interrupt,  // Ctrl-C (0x03) outside a packet
    Ack,        // +
    Nak,        // -: resend the last packet
    Bad,        // a packet that cannot be used: `data` says why
  };
  Kind kind;
  std::string data;
  bool badChecksum = false;  // for Bad: the only error gdb fixes by resending
};

// Turns a byte stream into events. Bytes between packets other than the
// ones above are ignored, as gdb's stubs do; a '$' inside a packet starts
// the packet anew (the sender gave up on the one before).
class PacketDecoder {
 public:
  // Appends the events `bytes` complete to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<Incoming>& out);
  void feed(std::string_view bytes, std::vector<Incoming>& out);

 private:
  enum class State { Idle, Body, Checksum1, Checksum2 };
  void finish(std::vector<Incoming>& out);

  State state_ = State::Idle;
  std::string raw_;       // payload as sent, up to kMaxPacket bytes
  bool overlong_ = false;  // more than kMaxPacket bytes came
  std::uint8_t sum_ = 0;
  int checksumHigh_ = 0;
};

// The acknowledgement side of a connection: acks each good packet, asks for
// a bad checksum to be resent, resends on a nak, and does none of this once
// both sides agreed to QStartNoAckMode.
class PacketLink {
 public:
  // Bytes to send in answer to `in` right away (an ack, a nak, a resend).
  std::string answer(const Incoming& in);
  // The frame for `payload`, remembered for a resend.
  std::string send(std::string_view payload);
  void stopAcks() { acks_ = false; }

 private:
  bool acks_ = true;
  std::string last_;
};

// Decodes a payload as sent: escapes and run lengths. False (with `why`) for
// a dangling escape, a run with nothing to repeat or a bad count, or a
// result longer than kMaxPacket.
bool decodePayload(std::string_view raw, std::string& out, std::string& why);

// The frame for `payload`: $, the payload with $ # } * escaped, #, checksum.
std::string frame(std::string_view payload);

// Lower-case hex of bytes, and back. fromHex fails on odd length or a non-hex digit.
std::string toHex(std::string_view bytes);
std::string toHex(std::span<const std::uint8_t> bytes);
bool fromHex(std::string_view hex, std::vector<std::uint8_t>& out);
int hexDigit(char c);  // -1 if `c` is not one

}  // namespace s3c2440::gdb
