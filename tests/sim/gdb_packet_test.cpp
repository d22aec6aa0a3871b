// The GDB remote protocol's packet layer: what a byte stream from gdb
// decodes to, including the streams a broken or hostile client sends.
#include "io/gdb/packet.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace s3c2440::gdb {
namespace {

using Kind = Incoming::Kind;

// Wraps raw in $, # and the sum of its bytes modulo 256 as two hex digits: "g" is 0x67, so it
// gives $g#67. Nothing is escaped here, so a case can put its own }, * or stray bytes in the body
// and still carry a matching checksum.
std::string framed(std::string_view raw) {
  std::uint8_t sum = 0;
  for (const char c : raw) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return fmt::format("${}#{:02x}", raw, sum);
}

// Starts from a fresh decoder, so no half-read packet carries over from one case to the next.
std::vector<Incoming> decode(std::string_view bytes) {
  PacketDecoder d;
  std::vector<Incoming> out;
  d.feed(bytes, out);
  return out;
}

TEST(GdbPacket, StreamsDecodeToTheirEvents) {
  struct Case {
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> events;
  };
  const std::string longBody(kMaxPacket + 1, 'a');
  // The rejected bodies with a matching checksum each break one rule: } with no byte after it, *
  // with no byte before it to repeat, a count character below 29, or one byte more than
  // kMaxPacket. The body of exactly kMaxPacket bytes shows that the bound is inclusive.
  const Case cases[] = {
      {framed("qSupported"), {{Kind::Packet, "qSupported"}}},
      {"+" + framed("g") + "-", {{Kind::Ack, ""}, {Kind::Packet, "g"}, {Kind::Nak, ""}}},
      {"\x03", {{Kind::Interrupt, ""}}},
      {"noise" + framed("?"), {{Kind::Packet, "?"}}},
      // An escaped } $ # * and a 0x03 inside a packet are data, not an interrupt.
      {framed("X0,5:}]}\x04}\x03}\x0a\x03"), {{Kind::Packet, "X0,5:}$#*\x03"}}},
      {framed("0*\""), {{Kind::Packet, "000000"}}},  // run length: '"' - 29 = 5 more
      {"$ab$" + framed("c").substr(1), {{Kind::Packet, "c"}}},  // a new $ restarts the packet
      {"$g#00", {{Kind::Bad, ""}}},
      {"$g#zz", {{Kind::Bad, ""}}},
      {framed("ab}"), {{Kind::Bad, ""}}},
      {framed("*a"), {{Kind::Bad, ""}}},
      {framed("a*\x01"), {{Kind::Bad, ""}}},
      {framed(longBody), {{Kind::Bad, ""}}},
      {framed(std::string(kMaxPacket, 'b')), {{Kind::Packet, std::string(kMaxPacket, 'b')}}},
  };
  for (const Case& c : cases) {
    const auto got = decode(c.bytes);
    ASSERT_EQ(got.size(), c.events.size()) << c.bytes.substr(0, 40);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.events[i].first) << c.bytes.substr(0, 40);
      // A Bad event carries a message in its data, so the table leaves that text empty and
      // compares only the kind.
      if (got[i].kind != Kind::Bad) {
        EXPECT_EQ(got[i].data, c.events[i].second);
      }
    }
  }
}

TEST(GdbPacket, RunLengthCannotGrowPastThePacketBound) {
  // 200 runs of 97 bytes each decode to more than kMaxPacket from 600 bytes.
  std::string raw = "a";
  // '~' is 126, so each run adds 126 - 29 = 97 copies: 1 + 200 * 97 = 19401 bytes. The bound has
  // to be applied to the expanded size.
  for (int i = 0; i < 200; ++i) raw += "*~";
  const auto got = decode(framed(raw));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::Bad);
  EXPECT_NE(got[0].data.find("longer"), std::string::npos);
}

TEST(GdbPacket, FeedingByteByByteGivesTheSameEvents) {
  // Single-byte feeds split }] and the checksum digits across calls, so the decoder must keep its
  // state between them.
  const std::string stream = "+" + framed("m30000000,4") + "\x03" + framed("X0,1:}]");
  PacketDecoder d;
  std::vector<Incoming> out;
  for (const char c : stream) d.feed(std::string_view(&c, 1), out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].data, "m30000000,4");
  EXPECT_EQ(out[2].kind, Kind::Interrupt);
  EXPECT_EQ(out[3].data, "X0,1:}");
}

TEST(GdbPacket, FramesEscapeWhatWouldEndOrBreakThePacket) {
  const std::string payload = std::string("l<a>$#}*\x03", 9);
  const std::string f = frame(payload);
  // The $ after the four plain bytes is the first one to need an escape; decoding the frame again
  // checks the others.
  EXPECT_EQ(f.substr(0, 6), "$l<a>}");
  const auto back = decode(f);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].kind, Kind::Packet);
  EXPECT_EQ(back[0].data, payload);
}

TEST(GdbPacket, LinkAcksResendsAndFallsSilentInNoAckMode) {
  PacketLink link;
  const auto good = decode(framed("g"));
  const auto bad = decode("$g#00");
  const auto tooLong = decode(framed(std::string(kMaxPacket + 1, 'a')));
  EXPECT_EQ(link.answer(good[0]), "+");
  // This event and the too-long one are both Bad, so the answer cannot follow from the kind alone.
  EXPECT_EQ(link.answer(bad[0]), "-") << "a bad checksum asks gdb to send again";
  EXPECT_EQ(link.answer(tooLong[0]), "+") << "resending a packet that is too long would not help";
  const std::string sent = link.send("OK");
  EXPECT_EQ(sent, "$OK#9a");
  EXPECT_EQ(link.answer({Kind::Nak, {}}), sent);
  link.stopAcks();
  EXPECT_EQ(link.answer(good[0]), "");
  EXPECT_EQ(link.answer(bad[0]), "");
}

TEST(GdbPacket, HexRejectsOddLengthsAndNonDigits) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(fromHex("00ff7A", out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0xFF, 0x7A}));
  EXPECT_EQ(toHex(out), "00ff7a");
  EXPECT_FALSE(fromHex("abc", out));
  EXPECT_FALSE(fromHex("0g", out));
  EXPECT_FALSE(fromHex("-1", out));
}

}  // namespace
}  // namespace s3c2440::gdb
