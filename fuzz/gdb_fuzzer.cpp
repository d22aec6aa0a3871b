// libFuzzer target: any byte stream through the GDB server's packet layer
// and, packet by packet, its commands over a fake target. Besides not
// crashing, every decoded packet must survive a frame and decode round trip,
// every reply must fit a packet, and only registers of the description are
// asked for (the fake's bounds-checked array would throw).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/sim/fake_gdb_target.h"
#include "io/gdb/packet.h"
#include "io/gdb/session.h"

using namespace s3c2440::gdb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeTarget target;
  target.waitForInterrupt = false;
  target.reverse = size % 2;  // half the inputs on a target that can go back
  Session session(target);
  PacketDecoder decoder;
  PacketLink link;
  std::vector<Incoming> events;
  decoder.feed(std::span(data, size), events);
  for (const Incoming& e : events) {
    link.answer(e);
    if (e.kind == Incoming::Kind::Bad && e.data.empty()) std::abort();  // a bad packet always says why
    if (e.kind != Incoming::Kind::Packet) continue;
    if (e.data.size() > kMaxPacket) std::abort();
    PacketDecoder again;
    std::vector<Incoming> back;
    again.feed(frame(e.data), back);
    if (back.size() != 1 || back[0].kind != Incoming::Kind::Packet || back[0].data != e.data) std::abort();

    const Session::Outcome out = session.handle(e.data);
    for (const std::string& reply : out.replies) {
      if (reply.size() > kMaxPacket) std::abort();
      link.send(reply);
    }
    if (out.after == Session::After::StopAcks) link.stopAcks();
    if (out.after == Session::After::Detach || out.after == Session::After::Kill) target.detached();
  }
  return 0;
}
