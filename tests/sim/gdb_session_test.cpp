// The GDB server's commands over a fake target, and its sockets: what each
// packet answers, the error replies for bad ones, Ctrl-C while running, one
// client at a time.
#include "io/gdb/session.h"


#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_gdb_target.h"
#include "gdb_test_client.h"
#include "io/gdb/packet.h"
#include "io/gdb/server.h"

namespace s3c2440::gdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Hands unframed payloads straight to a Session over the fake target, so checksums, acks and
// sockets play no part. Each test gets a new fixture, but within a test the packets share one
// session and one target, and their order matters.
class GdbSessionTest : public ::testing::Test {
 protected:
  // The last reply to `packet`.
  std::string ask(std::string_view packet) {
    outcome = session.handle(packet);
    return outcome.replies.empty() ? "<none>" : outcome.replies.back();
  }
  static std::string fromHexText(std::string_view hex) {
    std::vector<std::uint8_t> b;
    EXPECT_TRUE(fromHex(hex, b)) << hex;
    return std::string(b.begin(), b.end());
  }

  // Declared before the session, which is built from it.
  FakeTarget target;
  Session session{target};
  Session::Outcome outcome;
};

TEST_F(GdbSessionTest, AnswersTable) {
  // Register values travel as hex in target byte order, low byte first: 0x30000010 shows up as
  // 10000030 in the replies below.
  target.regs[15] = 0x30000010;
  target.regs[13] = 0x33FF5800;
  struct Case {
    std::string packet, reply;
  };
  // The rows run in order against the same target, so later ones see what earlier ones did: z0 at
  // fffffffc succeeds only because the Z0 before it was accepted. Register numbers are hex, so p19
  // is register 25, the cpsr, and p10 is 16, which is not described. E16 answers packets with bad
  // syntax or arguments, E0e well-formed requests that cannot be carried out. For the wrap rows,
  // 0xfffffffe + 3 passes 0xFFFFFFFF, while 0xfffffffc + 3 lands exactly on it.
  const Case cases[] = {
      {"qSupported:multiprocess+;swbreak+", "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;vContSupported+"},
      {"vCont?", "vCont;c;C;s;S"},
      {"qAttached", "1"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"?", "T050d:0058ff33;0e:00000000;0f:10000030;19:d3000060;thread:1;"},
      {"p19", "d3000060"},
      {"pf", "10000030"},
      {"m30000004,4", "04050607"},
      {"m30000ffe,2", "feff"},
      {"m0,0", ""},
      // Errors: unmapped, past the end of memory, past 4 GiB, bad numbers, bad registers.
      {"m20000000,4", "E0e"},
      {"m30000ffe,4", "E0e"},
      {"mfffffffe,4", "E0e"},
      {"m30000000", "E16"},
      {"mxyz,4", "E16"},
      {"m123456789,4", "E16"},
      {"p10", "E16"},
      {"p", "E16"},
      {"P0=123", "E16"},
      {"Pf=zz000000", "E16"},
      {"M30000000,2:0102", "OK"},
      {"M30000000,2:010", "E16"},
      {"M30000000,3:0102", "E16"},
      {"M40000000,1:00", "E0e"},
      // A breakpoint whose instruction would wrap past 0xFFFFFFFF; the last word is fine.
      {"Z0,fffffffe,4", "E16"},
      {"Z1,ffffffff,2", "E16"},
      {"Z0,fffffffc,4", "OK"},
      {"z0,fffffffc,4", "OK"},
      {"Z2,fffffff0,20", "E16"},
      {"X30000000,0:", "OK"},
      {"X50000000,1:a", "E0e"},
      {"G0011", "E16"},
      {"Z0,30000100,4", "OK"},
      {"Z0,30000100,7", "E16"},
      {"Z1,30000104,2", "OK"},
      {"z0,30000200,4", "E0e"},
      {"Z2,30000040,4", "OK"},
      {"Z3,30000040,0", "E16"},
      {"Z4,60000000,4", "E0e"},
      {"Z9,0,4", ""},
      {"Z2", "E16"},
      {"vCont;t", "E16"},
      {"vMustReplyEmpty", ""},
      {"qXfer:features:read:other.xml:0,100", "E00"},
      {"qXfer:features:read:target.xml:zz", "E00"},
      {"qXfer:features:read:target.xml:100000,10", "l"},
      {"qRcmd,zz", "E16"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
  // Left by the one M packet that was accepted, 0102; the rejected ones must not have written part
  // of their data.
  EXPECT_EQ(target.ram[0], 1u);
  EXPECT_EQ(target.ram[1], 2u);
  // Z0 and Z1 land in the same set. The breakpoint at 0xfffffffc is gone again, and the refused
  // ones never got in.
  EXPECT_EQ(target.breakpoints, (std::set<std::uint32_t>{0x30000100, 0x30000104}));
  EXPECT_EQ(target.watchpoints.size(), 1u);
  EXPECT_EQ(target.regs[15], 0x30000010u) << "no bad packet changed a register";
}

TEST_F(GdbSessionTest, BinaryWriteTakesEveryByteAsData) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal. The #
  // and } stand bare because the packet decoder removes the escapes before a session sees the
  // payload.
  const std::string packet = std::string("X30000010,4:") + std::string("\x00\x03#}", 4);
  EXPECT_EQ(ask(packet), "OK");
  EXPECT_EQ(target.ram[0x10], 0x00);
  EXPECT_EQ(target.ram[0x11], 0x03);
  EXPECT_EQ(target.ram[0x12], '#');
  EXPECT_EQ(target.ram[0x13], '}');
}

TEST_F(GdbSessionTest, RegisterSetsInTheOrderOfTheDescription) {
  target.regs[0] = 0x11223344;
  const std::string g = ask("g");
  // Eight hex digits for each 32-bit register, with no separators, so a register's place in the
  // description times 8 is its offset in the reply.
  ASSERT_EQ(g.size(), registerNumbers().size() * 8);
  EXPECT_THAT(g, StartsWith("44332211"));
  EXPECT_EQ(g.substr(16 * 8, 8), "d3000060") << "cpsr comes right after pc";

  // G writes cpsr before the rest, as it selects the bank they land in.
  std::string all = g;
  // Sets r0 to 1 and cpsr to 0x12, both low byte first. The cpsr sits at 16 * 8 = 128, behind r0
  // to pc, although its register number is 25.
  all.replace(0, 8, "01000000");
  all.replace(16 * 8, 8, "12000000");
  // Cleared so that the front entry is the first write made by G itself.
  target.writes.clear();
  EXPECT_EQ(ask("G" + all), "OK");
  ASSERT_FALSE(target.writes.empty());
  EXPECT_EQ(target.writes.front(), (std::pair<int, std::uint32_t>{kCpsrRegno, 0x12}));
  EXPECT_EQ(target.regs[0], 1u);
  EXPECT_EQ(ask("G" + all + "00000000"), "E16") << "more registers than described";
  EXPECT_EQ(ask("P19=78563412"), "OK");
  EXPECT_EQ(target.regs[kCpsrRegno], 0x12345678u);
}

TEST_F(GdbSessionTest, DescriptionReadsInPiecesAndSpellsOutTheMode) {
  std::string xml;
  // Reads 0x100 bytes at a time, as gdb does. The first character of a reply is a marker, m for
  // more to come and l for the last piece, so it is cut off and not counted in the next offset.
  for (std::uint32_t offset = 0;;) {
    const std::string part = ask(fmt::format("qXfer:features:read:target.xml:{:x},100", offset));
    ASSERT_FALSE(part.empty());
    xml += part.substr(1);
    offset += static_cast<std::uint32_t>(part.size() - 1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm');
  }
  EXPECT_EQ(xml, targetDescription());
  EXPECT_THAT(xml, HasSubstr("<feature name=\"org.gnu.gdb.arm.core\">"));
  EXPECT_THAT(xml, HasSubstr("<reg name=\"cpsr\" bitsize=\"32\" type=\"arm_psr\" regnum=\"25\"/>"));
  EXPECT_THAT(xml, HasSubstr("<evalue name=\"svc\" value=\"19\"/>"));
  EXPECT_THAT(xml, HasSubstr("<field name=\"M\" start=\"0\" end=\"4\" type=\"arm_mode\"/>"));
}

TEST_F(GdbSessionTest, StopRepliesSayWhyAndWhichAccess) {
  target.regs[15] = 0x30000100;
  // The first breakpoint ends the plain continue, the second gives the continue from 0x30000300 a
  // place to stop.
  target.breakpoints = {0x30000200, 0x30000400};
  EXPECT_THAT(ask("c"), StartsWith("T05")) << "ran to the breakpoint";
  EXPECT_EQ(target.regs[15], 0x30000200u);
  // One ARM instruction on from the breakpoint: 0x30000200 + 4 = 0x30000204, low byte first.
  EXPECT_THAT(ask("s"), HasSubstr("0f:04020030;"));
  EXPECT_THAT(ask("vCont;s:1"), HasSubstr("0f:08020030;"));
  EXPECT_THAT(ask("c30000300"), StartsWith("T05")) << "continue at an address";
  // The address in the packet has to be written to pc before the target runs.
  EXPECT_EQ(target.writes.back(), (std::pair<int, std::uint32_t>{15, 0x30000300}));

  struct Case {
    StopEvent stop;
    std::string reply;
  };
  // The two digits after T are a signal number in hex: 05 is SIGTRAP, 0b is 11, SIGSEGV. A
  // watchpoint stop adds the kind of access and the data address, in plain hex without leading
  // zeros and not in target byte order.
  const Case cases[] = {
      {{StopEvent::Kind::Watchpoint, 0, StopEvent::Hit{Watch::Write, 0x30000040}}, "T05watch:30000040;"},
      {{StopEvent::Kind::Watchpoint, 0, StopEvent::Hit{Watch::Read, 0x5700007c}}, "T05rwatch:5700007c;"},
      {{StopEvent::Kind::Watchpoint, 0, StopEvent::Hit{Watch::Access, 0x10}}, "T05awatch:10;"},
      {{StopEvent::Kind::Fault, 0, std::nullopt, "write to NOR flash"}, "T0b"},
      {{StopEvent::Kind::Halted, 0, std::nullopt, "halted"}, "T05"},
  };
  for (const Case& c : cases) {
    // The fake returns this event for the next run in place of working one out from its
    // breakpoints.
    target.scripted = c.stop;
    EXPECT_THAT(ask("vCont;c"), StartsWith(c.reply));
    // An event with a message sends it first as an O packet, which gdb prints on its console, and
    // the stop reply after it.
    if (!c.stop.message.empty()) {
      ASSERT_EQ(outcome.replies.size(), 2u);
      EXPECT_EQ(outcome.replies[0], "O" + toHex(c.stop.message + "\n"));
    }
    EXPECT_THAT(ask("?"), StartsWith(c.reply)) << "? repeats the last stop";
  }
  target.scripted = StopEvent{StopEvent::Kind::Ended, 0, std::nullopt, "board time limit"};
  // W00 tells gdb that the program has exited with status 0, so there is no stop to report.
  EXPECT_EQ(ask("c"), "W00");
  EXPECT_EQ(outcome.after, Session::After::Exited);
}

TEST_F(GdbSessionTest, TheStepGdbTakesOverAWatchedAccessIsAlreadyDone) {
  // The core stops after the accessing instruction; gdb for ARM then
  // removes the watchpoint and steps: that step must not run another one.
  target.regs[15] = 0x30000104;
  target.scripted = StopEvent{StopEvent::Kind::Watchpoint, 0x30000104, StopEvent::Hit{Watch::Write, 0x30000040}};
  EXPECT_THAT(ask("vCont;c"), StartsWith("T05watch:30000040;"));
  // Even a refused removal between the stop and the step must not use up the step that is to be
  // skipped.
  EXPECT_EQ(ask("z2,30000040,4"), "E0e") << "(the fake holds no such watchpoint)";
  // Still 0x30000104. The skip holds for one step only: the next one moves pc by 4 to 0x30000108.
  EXPECT_THAT(ask("vCont;s:1"), HasSubstr("0f:04010030;"));
  EXPECT_EQ(target.regs[15], 0x30000104u) << "no instruction ran";
  EXPECT_THAT(ask("vCont;s:1"), HasSubstr("0f:08010030;")) << "the next step runs one";
}

// bs and bc: offered and answered only where the target keeps a history;
// the start of it is gdb's "no more history"; a step back after a watch
// stop goes back (only a forward step over the access is already done).
TEST_F(GdbSessionTest, ReverseExecutionOnlyWhereTheTargetKeepsAHistory) {
  target.regs[15] = 0x30000108;
  EXPECT_THAT(ask("qSupported"), Not(HasSubstr("Reverse")));
  for (const char* packet : {"bs", "bc"}) {
    // The reason comes first as an O packet, then the error; substr(1) below drops the O before
    // the hex is decoded.
    EXPECT_EQ(ask(packet), "E01") << packet;
    ASSERT_EQ(outcome.replies.size(), 2u);
    EXPECT_THAT(fromHexText(outcome.replies[0].substr(1)), HasSubstr("reverse execution is off"));
  }
  EXPECT_EQ(target.regs[15], 0x30000108u);

  target.reverse = true;
  EXPECT_THAT(ask("qSupported:multiprocess+"), HasSubstr(";ReverseStep+;ReverseContinue+"));
  // One instruction back from 0x30000108 gives 0x30000104.
  EXPECT_THAT(ask("bs"), StartsWith("T05"));
  EXPECT_THAT(outcome.replies.back(), HasSubstr("0f:04010030;"));
  target.breakpoints = {0x30000040};
  EXPECT_THAT(ask("bc"), HasSubstr("0f:40000030;"));
  // No breakpoint lies further back, so this run ends at the start of the history, reported as
  // replaylog:begin.
  EXPECT_THAT(ask("bc"), StartsWith("T05replaylog:begin;0d:"));
  EXPECT_THAT(ask("?"), StartsWith("T05replaylog:begin;")) << "? repeats the last stop";
  EXPECT_EQ(ask("bx"), "") << "other b packets are not supported";

  target.regs[15] = 0x30000104;
  target.breakpoints.clear();
  target.scripted = StopEvent{StopEvent::Kind::Watchpoint, 0x30000104, StopEvent::Hit{Watch::Write, 0x30000040}};
  EXPECT_THAT(ask("vCont;c"), StartsWith("T05watch:30000040;"));
  // 0x30000100 shows that an instruction was undone; 0x30000104 would mean the step had been
  // swallowed as already done.
  EXPECT_THAT(ask("bs"), HasSubstr("0f:00010030;"));
}

TEST_F(GdbSessionTest, SessionEndsAsGdbAsks) {
  // The session only reports in outcome.after what has to happen to the connection; it holds no
  // socket to act on.
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  EXPECT_EQ(outcome.after, Session::After::StopAcks);
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_EQ(outcome.after, Session::After::Detach);
  // k is the one packet here that gets no reply, while vKill asks for the same end and is
  // acknowledged.
  EXPECT_EQ(ask("k"), "<none>");
  EXPECT_EQ(outcome.after, Session::After::Kill);
  EXPECT_EQ(ask("vKill;1"), "OK");
  EXPECT_EQ(outcome.after, Session::After::Kill);
}

TEST_F(GdbSessionTest, MonitorCommandsAnswerInHexAndExplainErrors) {
  EXPECT_EQ(fromHexText(ask("qRcmd," + toHex("time"))), "1.5 s\n");
  // Blanks and the newline around the command are ignored.
  EXPECT_EQ(fromHexText(ask("qRcmd," + toHex("  regs RTC \n"))), "BCDSEC 0x59\n");
  const std::string help = fromHexText(ask("qRcmd," + toHex("help")));
  EXPECT_THAT(help, HasSubstr("regs NAME"));
  EXPECT_THAT(help, HasSubstr("board time"));

  EXPECT_EQ(ask("qRcmd," + toHex("regs NOPE")), "E16");
  // A failed command explains itself in an O packet, then ends with the error code; a successful
  // one returns its text as the hex of the last reply.
  ASSERT_EQ(outcome.replies.size(), 2u);
  EXPECT_EQ(fromHexText(outcome.replies[0].substr(1)), "monitor regs: no block named 'NOPE'\n");
  EXPECT_EQ(ask("qRcmd," + toHex("frobnicate")), "E16");
  EXPECT_THAT(fromHexText(outcome.replies[0].substr(1)), HasSubstr("unknown monitor command 'frobnicate'"));
}

// --- the sockets ------------------------------------------------------------

TEST(GdbServer, CtrlCStopsARunningContinueAndASecondClientIsRefused) {
  FakeTarget target;
  // Port 0 lets the system pick a free port, which port() then reports, so test runs at the same
  // time cannot collide.
  Server server(target, 0, nullptr);
  ASSERT_NE(server.port(), 0);
  Server::End end{};
  // Waiting and serving both block, so they need their own thread. The main thread reads end only
  // after join().
  std::thread serving([&] {
    ASSERT_TRUE(server.waitForClient());
    end = server.serve({StopEvent::Kind::Trap});
  });
  Client gdb(server.port());
  ASSERT_TRUE(gdb.connected);
  EXPECT_EQ(gdb.ask("qAttached"), "1");
  gdb.send(frame("c"));
  // Without this wait the Ctrl-C below could reach the server before the continue has started.
  target.waitUntilRunning();

  Client second(server.port());
  ASSERT_TRUE(second.connected);
  EXPECT_THAT(second.ask("qSupported"), HasSubstr("another gdb is already attached"));
  EXPECT_EQ(second.packet(1000), "") << "the second client is closed";

  // The interrupt is a bare byte outside any packet. T02 is SIGINT, which sets this stop apart
  // from a breakpoint.
  gdb.send("\x03");
  EXPECT_THAT(gdb.packet(), StartsWith("T02"));
  EXPECT_EQ(gdb.ask("QStartNoAckMode"), "OK");
  gdb.send(frame("Z0,30000000,4"));
  std::string raw;
  // Reads the socket directly because Client::packet skips acks and would hide a stray one. The
  // reply is 6 bytes long, so with a + in front the first 6 would be "+$OK#9" and the comparison
  // would fail.
  while (raw.size() < 6) {
    char b[8];
    const ssize_t n = ::recv(gdb.fd, b, 6 - raw.size(), 0);
    ASSERT_GT(n, 0);
    raw.append(b, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(raw, "$OK#9a") << "no ack before the reply in no-ack mode";
  gdb.send("$g#00");  // a bad checksum is dropped without an answer in no-ack mode
  EXPECT_EQ(gdb.ask("D"), "OK");
  serving.join();
  EXPECT_EQ(end, Server::End::Detached);
  EXPECT_EQ(target.detaches, 1);
  EXPECT_TRUE(target.breakpoints.empty()) << "gdb's breakpoints leave with it";

  // The next client is served.
  std::thread again([&] {
    ASSERT_TRUE(server.waitForClient());
    end = server.serve({StopEvent::Kind::Trap});
  });
  {
    // The client's destructor closes the socket at the end of this block, which is what makes
    // serve return. The join has to stay outside, or it would wait for a connection that is still
    // open.
    Client next(server.port());
    EXPECT_EQ(next.ask("qC"), "QC1");
  }
  again.join();
  EXPECT_EQ(end, Server::End::Disconnected);
}

}  // namespace
}  // namespace s3c2440::gdb
