/*
 * Turns one decoded gdb packet into the payloads to send back and a note of what the connection
 * does next. handle() picks a handler by the packet's first letter. Plain commands yield a single
 * string, while resuming, going back and monitor commands may put O packets (console text) ahead
 * of their final reply. Malformed arguments get an error reply, and an unknown command gets an
 * empty one. Between packets it keeps the last stop, a flag for the step after a watchpoint, and
 * running_, which the mutex guards because interrupt() comes from another thread.
 */
#include "io/gdb/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "io/gdb/packet.h"
#include "io/gdb/target_description.h"

namespace s3c2440::gdb {
namespace {

// Error replies, numbered as errno values, as gdbserver does.
constexpr const char* kBadArgument = "E16";  // EINVAL
// The digits are hex: EFAULT is 14, so 0e, and the E16 above is 22.
constexpr const char* kBadAddress = "E0e";   // EFAULT

constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

// A hex number of at most 32 bits, with nothing else in `text`.
std::optional<std::uint32_t> hex32(std::string_view text) {
  // Eight digits fill 32 bits, so the shift below never pushes one out. Leading zeros count too:
  // nine digits are refused whatever their value.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// "ADDR,LENGTH" followed by `end` (or the end of text); the rest after `end` goes to `rest`.
bool addressAndLength(std::string_view args, std::uint32_t& address, std::uint32_t& length, char end = '\0',
                      std::string_view* rest = nullptr) {
  const auto comma = args.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view lengthText = args.substr(comma + 1);
  // A given `end` must be there. With ':' the text "1000,2:abcd" gives length "2" and rest "abcd";
  // the first ':' is the one taken, so binary data may hold more of them.
  if (end) {
    const auto e = lengthText.find(end);
    if (e == std::string_view::npos) return false;
    if (rest) *rest = lengthText.substr(e + 1);
    lengthText = lengthText.substr(0, e);
  }
  const auto a = hex32(args.substr(0, comma)), l = hex32(lengthText);
  if (!a || !l) return false;
  // Both numbers are parsed before either is stored, so a failure leaves address and length as
  // they were.
  address = *a;
  length = *l;
  return true;
}

// Register values travel in the target's byte order, low byte first: 0x12345678 becomes
// "78563412". Addresses and lengths in packets are ordinary hex numbers and go through hex32()
// instead.
std::string word(std::uint32_t v) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
}

std::optional<std::uint32_t> parseWord(std::string_view hex) {
  std::vector<std::uint8_t> b;
  if (hex.size() != 8 || !fromHex(hex, b)) return std::nullopt;
  // The top byte needs the cast: promoted to a signed int, a value of 0x80 or more would not fit
  // after the shift by 24.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Only a reference is kept, so the target must outlive the session.
Session::Session(Target& target) : target_(target) {}

void Session::interrupt() {
  // Held across the call, so running_ cannot change between the test and the request. A Ctrl-C
  // while nothing runs is dropped here and does not stop the next resume.
  std::lock_guard lock(runningMutex_);
  if (running_) target_.interrupt();
}

Session::Outcome Session::handle(std::string_view packet) {
  Outcome out;
  if (packet.empty()) {
    out.replies.push_back("");
    return out;
  }
  const char command = packet[0];
  const std::string_view args = packet.substr(1);
  std::string reply;
  switch (command) {
    case '?': reply = stopReply(last_); break;
    case 'g': reply = readRegisters(); break;
    case 'G': reply = writeRegisters(args); break;
    case 'p': reply = readRegister(args); break;
    case 'P': reply = writeRegister(args); break;
    case 'm': reply = readMemory(args); break;
    case 'M': reply = writeMemory(args, false); break;
    case 'X': reply = writeMemory(args, true); break;
    case 'c': return resume(false, args);
    case 's': return resume(true, args);
    // With a signal to deliver: the board has no signals, the signal is dropped.
    case 'C':
    // "S05;8000" steps from 0x8000, and "S05" steps from the current pc.
    case 'S': {
      const auto semicolon = args.find(';');
      return resume(command == 'S', semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1));
    }
    case 'b':
      if (args == "s" || args == "c") return reverse(args == "s");
      break;  // other b packets: not supported (empty reply)
    case 'Z': reply = point(args, true); break;
    case 'z': reply = point(args, false); break;
    case 'H': reply = "OK"; break;  // one thread: every thread is that one
    case 'T': reply = "OK"; break;
    case 'k':
      out.after = After::Kill;
      return out;  // no reply
    case 'D':
      out.replies.push_back("OK");
      out.after = After::Detach;
      return out;
    case 'q':
    // query() gets the whole packet because it compares full names, and `out` because it may set
    // `after` or add replies that go before the one it returns.
    case 'Q': reply = query(packet, out); break;
    case 'v':
      if (startsWith(packet, "vCont?")) {
        reply = "vCont;c;C;s;S";
      } else if (startsWith(packet, "vCont;")) {
        return vCont(packet.substr(6));
      } else if (packet == "vKill" || startsWith(packet, "vKill;")) {
        out.replies.push_back("OK");
        out.after = After::Kill;
        return out;
      }
      break;  // other v packets: not supported (empty reply)
    default: break;
  }
  out.replies.push_back(std::move(reply));
  return out;
}

// Builds a T packet, such as "T05", an optional reason, then number:value pairs for sp, lr, pc and
// cpsr (0d, 0e, 0f and 19 in hex). The registers are read from the target now, not taken from
// `stop`, so a later '?' shows values gdb has written since.
std::string Session::stopReply(const StopEvent& stop) {
  int signal = kSigTrap;
  std::string extra;
  switch (stop.kind) {
    case StopEvent::Kind::Trap: break;
    case StopEvent::Kind::Watchpoint:
      // Without the details of the hit the stop goes out as a plain trap.
      if (stop.watch) {
        const char* name = stop.watch->kind == Watch::Write ? "watch"
                           : stop.watch->kind == Watch::Read ? "rwatch"
                                                             : "awatch";
        extra = fmt::format("{}:{:x};", name, stop.watch->address);
      }
      break;
    case StopEvent::Kind::Interrupted: signal = kSigInt; break;
    case StopEvent::Kind::Halted: break;
    case StopEvent::Kind::Fault: signal = kSigSegv; break;
    // An exit reply carries no registers, so it leaves before they are read.
    case StopEvent::Kind::Ended: return "W00";
    // gdb's "No more reverse-execution history."
    case StopEvent::Kind::HistoryBegin: extra = "replaylog:begin;"; break;
  }
  // The registers gdb needs first come with the stop, to save a round trip.
  return fmt::format("T{:02x}{}0d:{};0e:{};0f:{};{:02x}:{};thread:1;", signal, extra, word(target_.readRegister(13)),
                     word(target_.readRegister(14)), word(target_.readRegister(15)), kCpsrRegno,
                     word(target_.readRegister(kCpsrRegno)));
}

// An empty address means going on from the current pc. A malformed one is refused before the pc or
// stepAfterWatch_ has been touched.
Session::Outcome Session::resume(bool step, std::string_view address) {
  Outcome out;
  if (!address.empty()) {
    const auto a = hex32(address);
    if (!a) {
      out.replies.push_back(kBadArgument);
      return out;
    }
    target_.writeRegister(15, *a);
  }
  // The exchange stands first so that each resume reaching this line clears the flag, whether or
  // not it uses it. After a watchpoint hit, the first "s" is answered with a trap at the present
  // pc and runs nothing; the second "s" really steps. A continue, or a step from a given address,
  // runs at once.
  if (std::exchange(stepAfterWatch_, false) && step && address.empty()) {
    out.replies.push_back(stopReply(StopEvent{StopEvent::Kind::Trap, target_.readRegister(15)}));
    return out;
  }
  // A step returns at once; only a continue can run until gdb stops it.
  StopEvent stop{StopEvent::Kind::Trap};
  running([&] { stop = step ? target_.step() : target_.resume(); }, !step);
  // The message goes ahead of the stop reply, since gdb takes O packets only while it still waits
  // for the stop.
  if (!stop.message.empty()) out.replies.push_back("O" + toHex(stop.message + "\n"));
  out.replies.push_back(stopReply(stop));
  if (stop.kind == StopEvent::Kind::Ended) out.after = After::Exited;
  stepAfterWatch_ = stop.kind == StopEvent::Kind::Watchpoint;
  last_ = std::move(stop);
  return out;
}

// The mutex is held only to change the flag, never during run(): interrupt() needs it to stop that
// very run. The flag is set before the hook is told of the start and cleared after it is told of
// the end, so a Ctrl-C is accepted for the whole announced time.
void Session::running(const std::function<void()>& run, bool announce) {
  {
    std::lock_guard lock(runningMutex_);
    running_ = true;
  }
  if (onRunning_ && announce) onRunning_(true);
  run();
  if (onRunning_ && announce) onRunning_(false);
  std::lock_guard lock(runningMutex_);
  running_ = false;
}

// bs and bc. Going back is never quick (a snapshot restored, a stretch run
// again): Ctrl-C is watched for as in a continue.
Session::Outcome Session::reverse(bool step) {
  Outcome out;
  // gdb steps back over a watchpoint's access itself: it is not yet undone.
  stepAfterWatch_ = false;
  std::optional<StopEvent> stop;
  // Asked first, so that a target without history is never marked or announced as running. `stop`
  // then stays empty and leads to the error below.
  if (target_.reversible()) {
    running([&] { stop = step ? target_.reverseStep() : target_.reverseContinue(); }, true);
  }
  if (!stop) {
    out.replies.push_back("O" + toHex("reverse execution is off: this run keeps no history (--reverse-memory)\n"));
    out.replies.push_back("E01");
    return out;
  }
  if (!stop->message.empty()) out.replies.push_back("O" + toHex(stop->message + "\n"));
  out.replies.push_back(stopReply(*stop));
  if (stop->kind == StopEvent::Kind::Ended) out.after = After::Exited;
  // Unlike resume(), this leaves stepAfterWatch_ false even after a watchpoint stop, so the next
  // step forward really runs.
  last_ = std::move(*stop);
  return out;
}

Session::Outcome Session::vCont(std::string_view actions) {
  // One thread: the first action is the one for it. "c", "s", "Csig", "Ssig", each with an optional ":thread".
  const std::string_view first = actions.substr(0, actions.find(';'));
  // From "s:1;c" the first action is "s:1", and cutting at ':' leaves "s". Where a separator is
  // absent, find() gives npos and substr() keeps the whole text.
  const std::string_view action = first.substr(0, first.find(':'));
  if (action == "c" || (action.size() == 3 && action[0] == 'C')) return resume(false, {});
  if (action == "s" || (action.size() == 3 && action[0] == 'S')) return resume(true, {});
  Outcome out;
  out.replies.push_back(kBadArgument);
  return out;
}

std::string Session::readRegisters() {
  std::string reply;
  // Seventeen registers of 8 digits each make a reply of 136 digits, with cpsr at the end.
  for (const int n : registerNumbers()) reply += word(target_.readRegister(n));
  return reply;
}

std::string Session::writeRegisters(std::string_view hex) {
  const auto numbers = registerNumbers();
  // Fewer registers than described are accepted and fill the list from its start: 16 digits write
  // r0 and r1.
  if (hex.empty() || hex.size() % 8 || hex.size() / 8 > numbers.size()) return kBadArgument;
  // All values are parsed before the first write, so a bad digit late in the packet changes no
  // register.
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    const auto v = parseWord(hex.substr(i, 8));
    if (!v) return kBadArgument;
    values.push_back(*v);
  }
  // cpsr first: it selects the bank the others are written to.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (numbers[i] == kCpsrRegno) target_.writeRegister(kCpsrRegno, values[i]);
  // A packet too short to reach cpsr, the last in the list, writes to the bank already selected.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (numbers[i] != kCpsrRegno) target_.writeRegister(numbers[i], values[i]);
  return "OK";
}

std::string Session::readRegister(std::string_view args) {
  const auto n = hex32(args);
  // The target relies on getting described numbers only. The number is hex, so "p19" reads
  // register 25, cpsr; a huge one turns negative in the cast and is refused too.
  if (!n || !isRegister(static_cast<int>(*n))) return kBadArgument;
  return word(target_.readRegister(static_cast<int>(*n)));
}

std::string Session::writeRegister(std::string_view args) {
  const auto eq = args.find('=');
  if (eq == std::string_view::npos) return kBadArgument;
  // The two sides are coded differently: "P0=78563412" has a plain hex number on the left and a
  // low-byte-first value on the right, and puts 0x12345678 in r0.
  const auto n = hex32(args.substr(0, eq));
  const auto v = parseWord(args.substr(eq + 1));
  if (!n || !v || !isRegister(static_cast<int>(*n))) return kBadArgument;
  target_.writeRegister(static_cast<int>(*n), *v);
  return "OK";
}

std::string Session::readMemory(std::string_view args) {
  std::uint32_t address = 0, length = 0;
  if (!addressAndLength(args, address, length)) return kBadArgument;
  // A reply holds at most a packet: gdb reads the rest with the next request.
  length = std::min<std::uint32_t>(length, kMaxPacket / 2);
  if (length == 0) return "";
  // Added in 64 bits, as a 32-bit sum would wrap to a small number. Address fffffffc with length 4
  // ends exactly at the top and passes; with length 8 it is refused.
  if (address + static_cast<std::uint64_t>(length) > 0x100000000ull) return kBadAddress;
  std::vector<std::uint8_t> bytes(length);
  if (!target_.readMemory(address, bytes)) return kBadAddress;
  return toHex(bytes);
}

std::string Session::writeMemory(std::string_view args, bool binary) {
  std::uint32_t address = 0, length = 0;
  std::string_view data;
  if (!addressAndLength(args, address, length, ':', &data)) return kBadArgument;
  std::vector<std::uint8_t> bytes;
  // X carries raw bytes and M two hex digits for each byte. Both end up in `bytes`, so the checks
  // that follow serve both.
  if (binary) {
    bytes.assign(data.begin(), data.end());
  } else if (!fromHex(data, bytes)) {
    return kBadArgument;
  }
  // The length counts bytes, not digits: "M1000,2:abcd" holds two.
  if (bytes.size() != length) return kBadArgument;
  if (length == 0) return "OK";  // gdb asks this way whether X works
  if (address + static_cast<std::uint64_t>(length) > 0x100000000ull) return kBadAddress;
  return target_.writeMemory(address, bytes) ? "OK" : kBadAddress;
}

std::string Session::point(std::string_view args, bool insert) {
  // TYPE,ADDR,KIND[;conditions]: conditions are gdb's to evaluate.
  args = args.substr(0, args.find(';'));
  // The type is one character. Checking the size first makes args[1] and the substr(2) below
  // valid.
  if (args.size() < 2 || args[1] != ',') return kBadArgument;
  const char type = args[0];
  std::uint32_t address = 0, kind = 0;
  if (!addressAndLength(args.substr(2), address, kind)) return kBadArgument;
  switch (type) {
    // Software and hardware breakpoints are treated alike. The kind is only checked; the target
    // gets the address alone.
    case '0':
    case '1':
      // Kind is the instruction size: 4 (ARM) or 2 (Thumb); the core stops before either.
      if (kind != 2 && kind != 4 && kind != 3) return kBadArgument;
      // An instruction that would run past the top of the address space is no instruction.
      if (address + static_cast<std::uint64_t>(kind) > 0x100000000ull) return kBadArgument;
      return (insert ? target_.addBreakpoint(address) : target_.removeBreakpoint(address)) ? "OK" : kBadAddress;
    case '2':
    case '3':
    case '4': {
      // For watchpoints the kind is the number of bytes watched, so it has no fixed choices but
      // cannot be zero.
      if (kind == 0 || address + static_cast<std::uint64_t>(kind) > 0x100000000ull) return kBadArgument;
      const Watch w = type == '2' ? Watch::Write : type == '3' ? Watch::Read : Watch::Access;
      return (insert ? target_.addWatchpoint(address, kind, w) : target_.removeWatchpoint(address, kind, w))
                 ? "OK"
                 : kBadAddress;
    }
    default: return "";  // a kind of point not supported
  }
}

std::string Session::query(std::string_view packet, Outcome& outcome) {
  // Matched by prefix because gdb appends its own feature list. The reverse features are offered
  // only if the target can go back.
  if (startsWith(packet, "qSupported"))
    return fmt::format("PacketSize={:x};qXfer:features:read+;QStartNoAckMode+;vContSupported+{}", kMaxPacket,
                       target_.reversible() ? ";ReverseStep+;ReverseContinue+" : "");
  if (packet == "QStartNoAckMode") {
    outcome.after = After::StopAcks;
    return "OK";
  }
  if (startsWith(packet, "qXfer:features:read:")) return features(packet.substr(20));
  if (packet == "qAttached" || startsWith(packet, "qAttached:")) return "1";  // quitting gdb detaches
  if (packet == "qC") return "QC1";
  // The thread list has one entry: "m1" gives it and "l" ends the list. The number agrees with
  // "thread:1" in stop replies and with QC1.
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (packet == "qOffsets") return "Text=0;Data=0;Bss=0";  // the image runs where it is linked
  if (packet == "qSymbol::") return "OK";
  if (startsWith(packet, "qRcmd,")) {
    // monitor() puts at least one reply in its outcome on every path, so back() is valid. handle()
    // appends the string returned here after outcome.replies, so the last reply is taken off the
    // list to keep the order and not be sent twice.
    Outcome m = monitor(packet.substr(6));
    outcome.replies = std::move(m.replies);
    std::string last = std::move(outcome.replies.back());
    outcome.replies.pop_back();
    return last;
  }
  return "";
}

std::string Session::features(std::string_view args) {
  // ANNEX:OFFSET,LENGTH
  const auto colon = args.find(':');
  std::uint32_t offset = 0, length = 0;
  if (colon == std::string_view::npos || !addressAndLength(args.substr(colon + 1), offset, length))
    return "E00";
  if (args.substr(0, colon) != "target.xml") return "E00";
  const std::string_view xml = targetDescription();
  // Answers a read at or past the end with an empty last piece, and keeps substr() below from
  // throwing on an offset beyond the text.
  if (offset >= xml.size()) return "l";
  // Escaping can double the size: keep the reply within a packet.
  length = std::min<std::uint32_t>(length, kMaxPacket / 2 - 1);
  const std::string_view part = xml.substr(offset, length);
  // "m" tells gdb to ask again further on, "l" that this was the last piece. Of 2500 bytes, a
  // 500-byte piece at offset 2000 reaches the end and gets "l".
  return (offset + part.size() < xml.size() ? "m" : "l") + std::string(part);
}

Session::Outcome Session::monitor(std::string_view hexCommand) {
  Outcome out;
  std::vector<std::uint8_t> bytes;
  if (!fromHex(hexCommand, bytes)) {
    out.replies.push_back(kBadArgument);
    return out;
  }
  // `line`, `name` and `rest` are views into `bytes`, which must stay unchanged until the command
  // has run.
  std::string_view line(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  };
  line = trim(line);
  // "regs svc" gives the name "regs" and the rest "svc"; without a space the whole line is the
  // name.
  const std::string_view name = line.substr(0, line.find(' '));
  const std::string_view rest = name.size() < line.size() ? trim(line.substr(name.size())) : std::string_view{};

  const std::vector<MonitorCommand> commands = target_.monitorCommands();
  // Handled before the lookup, so a target's own command named "help" would not be reached.
  if (name.empty() || name == "help") {
    std::string text = "monitor commands:\n";
    for (const auto& c : commands)
      text += fmt::format("  {:<14} {}\n", c.usage.empty() ? c.name : c.name + " " + c.usage, c.summary);
    text += fmt::format("  {:<14} {}\n", "help", "this list");
    out.replies.push_back(toHex(text));
    return out;
  }
  const auto found =
      std::find_if(commands.begin(), commands.end(), [&](const MonitorCommand& c) { return c.name == name; });
  if (found == commands.end()) {
    // An error reply has no room for text, so the explanation goes ahead as an O packet.
    out.replies.push_back("O" + toHex(fmt::format("unknown monitor command '{}'; try 'monitor help'\n", name)));
    out.replies.push_back(kBadArgument);
    return out;
  }
  try {
    const std::string text = found->run(rest);
    // A command that prints nothing answers OK, because an empty reply would tell gdb that monitor
    // commands are not supported.
    out.replies.push_back(text.empty() ? "OK" : toHex(text));
  } catch (const MonitorError& e) {
    out.replies.push_back("O" + toHex("monitor " + std::string(name) + ": " + e.message + "\n"));
    out.replies.push_back(kBadArgument);
  }
  return out;
}

}  // namespace s3c2440::gdb
