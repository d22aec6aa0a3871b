/*
 * Carries out a debugger's requests on the board: registers, memory, breakpoints, running forwards
 * and backwards, and the monitor commands. Runs go through the timeline, which is also told when a
 * register write, a memory write or a reset changes the board from outside a run. Each run's
 * result is kept in last_ and translated by toEvent(). interrupt() sets a flag that the end of a
 * run takes back, which tells the debugger's own stop from one asked of the emulator. Monitor
 * commands return their text or throw MonitorError.
 */
#include "io/gdb/board_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/gdb/target_description.h"
#include "io/register_dump.h"
#include "io/units.h"

namespace s3c2440::gdb {
namespace {

WatchKind toWatchKind(Watch w) {
  switch (w) {
    case Watch::Write: return WatchKind::Write;
    case Watch::Read: return WatchKind::Read;
    case Watch::Access: return WatchKind::Access;
  }
  // Reached only by a value outside the enumeration.
  return WatchKind::Access;
}

std::uint32_t parseAddress(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: 0x is hexadecimal and a leading 0 octal, so "010" is 8. The
  // command line's parser of the same name reads that as 10.
  const unsigned long long value = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull)
    throw MonitorError{fmt::format("needs an address (e.g. 0xc0008000), not '{}'", text)};
  return static_cast<std::uint32_t>(value);
}

void noArguments(std::string_view args) {
  if (!args.empty()) throw MonitorError{fmt::format("takes no arguments, not '{}'", args)};
}

}  // namespace

BoardTarget::BoardTarget(Board& board, const RunLimits& limits, StateFiles stateFiles, History history)
    : board_(board),
      limits_(limits),
      stateFiles_(std::move(stateFiles)),
      timeline_(board, std::move(history.hooks), history.memory) {
  // A core that can never run again hands control back to gdb rather than waiting for ever.
  limits_.exitOnHalt = true;
  // The session's own instruction limit and breakpoint are dropped: all ones means no limit, and
  // breakpoints are set through the board's control instead. The time limit in `until` stays and
  // ends the session when reached.
  limits_.instructions = ~std::uint64_t{0};
  limits_.breakpoint.reset();
}

std::uint32_t BoardTarget::readRegister(int regno) {
  Cpu& cpu = board_.cpu();
  // Any number other than the CPSR's is passed on as a core register index.
  return regno == kCpsrRegno ? cpu.cpsr() : cpu.reg(regno);
}

void BoardTarget::writeRegister(int regno, std::uint32_t value) {
  Cpu& cpu = board_.cpu();
  if (regno == kCpsrRegno) cpu.setCpsr(value);
  else cpu.setReg(regno, value);
  timeline_.changed();
}

bool BoardTarget::readMemory(std::uint32_t address, std::span<std::uint8_t> out) {
  return board_.debugReadVirtual(address, out.data(), out.size());
}

bool BoardTarget::writeMemory(std::uint32_t address, std::span<const std::uint8_t> data) {
  // The timeline is told before the write and whether or not it succeeds; an empty write changes
  // nothing and is not reported.
  if (!data.empty()) timeline_.changed();
  return board_.debugWriteVirtual(address, data.data(), data.size());
}

bool BoardTarget::addBreakpoint(std::uint32_t address) {
  // The set decides whether the board is told, so adding an address twice arms it once and a
  // single removal disarms it. A repeated add still reports success.
  if (breakpoints_.insert(address).second) board_.control().addBreakpoint(address);
  return true;
}

bool BoardTarget::removeBreakpoint(std::uint32_t address) {
  if (!breakpoints_.erase(address)) return false;
  board_.control().removeBreakpoint(address);
  return true;
}

bool BoardTarget::addWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  // Only where something answers: a watch on nothing would never fire.
  if (!board_.debugFittedVirtual(address, length)) return false;
  watchpoints_.insert({address, length, kind});
  board_.control().addWatchpoint(address, length, toWatchKind(kind));
  return true;
}

bool BoardTarget::removeWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  // All three parts must match: a write watch is not removed by a request for an access watch at
  // the same address.
  const auto it = watchpoints_.find({address, length, kind});
  if (it == watchpoints_.end()) return false;
  watchpoints_.erase(it);
  board_.control().removeWatchpoint(address, length, toWatchKind(kind));
  return true;
}

void BoardTarget::detached() {
  // The board runs on from the furthest point it reached, without a history.
  timeline_.end(limits_);
  // The sets are the record of what was armed, so they are emptied only after the board has been
  // told to drop each entry.
  for (const std::uint32_t a : breakpoints_) board_.control().removeBreakpoint(a);
  for (const auto& [address, length, kind] : watchpoints_)
    board_.control().removeWatchpoint(address, length, toWatchKind(kind));
  breakpoints_.clear();
  watchpoints_.clear();
}

StopEvent BoardTarget::step() { return run(true); }
StopEvent BoardTarget::resume() { return run(false); }

void BoardTarget::interrupt() {
  // The flag goes up before the stop is requested, so a run ended by that request finds it set.
  interrupted_ = true;
  board_.requestStop();
}

StopEvent BoardTarget::run(bool step) {
  for (;;) {
    // Compared after the run: an equal count shows that the run was stopped before it retired
    // anything.
    const std::uint64_t before = board_.instructionsRetired();
    if (step) {
      // One instruction, within the session's limits; an idle core's wait
      // for its next event is not paced: the step returns at once.
      RunLimits one = limits_;
      one.instructions = 1;
      one.paced = false;
      last_ = timeline_.run(one);
    } else {
      last_ = timeline_.run(limits_);
    }
    // A stop request that came in after the last run ended (a Ctrl-C racing
    // a breakpoint) stops this one before it starts: run again.
    if (last_.reason == StopReason::Interrupted && !interrupted_ && !quit_ &&
        board_.instructionsRetired() == before)
      continue;
    // The exchange comes first so that the flag is cleared even when quit_ decides the answer. It
    // is cleared whatever ended the run, so a Ctrl-C that lost to a breakpoint does not colour the
    // next stop.
    return toEvent(last_, interrupted_.exchange(false) && !quit_);
  }
}

std::optional<StopEvent> BoardTarget::reverseStep() {
  // An empty result means that no history is kept, which differs from reaching its start: back()
  // reports that as HistoryBegin.
  if (!timeline_.enabled()) return std::nullopt;
  return back(timeline_.stepBack(limits_));
}

std::optional<StopEvent> BoardTarget::reverseContinue() {
  if (!timeline_.enabled()) return std::nullopt;
  return back(timeline_.continueBack(limits_));
}

// Nothing further back: the board stands at the start of its history.
StopEvent BoardTarget::back(const std::optional<Stop>& stop) {
  const bool byGdb = interrupted_.exchange(false) && !quit_;
  if (!stop) {
    // No run produced a stop here, so one is made up from where the board stands, to keep last_ in
    // step with it.
    last_ = Stop{StopReason::Breakpoint, {}, board_.cpu().pc(), board_.instructionsRetired(), board_.now(), {}};
    return StopEvent{StopEvent::Kind::HistoryBegin, board_.cpu().pc()};
  }
  last_ = *stop;
  return toEvent(*stop, byGdb);
}

StopEvent BoardTarget::toEvent(const Stop& stop, bool interruptedByGdb) {
  // A breakpoint and a used-up instruction limit, which is how a single step normally ends, both
  // stay plain traps.
  StopEvent e{StopEvent::Kind::Trap, stop.pc};
  switch (stop.reason) {
    case StopReason::Breakpoint:
    case StopReason::InstructionLimit: break;
    case StopReason::Watchpoint:
      e.kind = StopEvent::Kind::Watchpoint;
      if (stop.watch) {
        const WatchHit& hit = *stop.watch;
        for (const auto& [address, length, kind] : watchpoints_) {
          // An access watch matches either direction; otherwise a write watch needs a write and a
          // read watch needs a read.
          const bool kindMatches = kind == Watch::Access || (kind == Watch::Write) == hit.write;
          // A difference below zero wraps to a huge number, so each half tests one order of the
          // two ranges. For a watch on 4 bytes at 0x1000 and a 4-byte access at 0xFFE, the first
          // half fails, and the second gives 2 < 4.
          const bool overlaps = hit.address - address < length || address - hit.address < hit.size;
          if (kindMatches && overlaps) {
            // The address reported is the first one inside both ranges: 0x1000 in that example,
            // not the access's own 0xFFE. If no watch matches, the event is still a watchpoint
            // stop but names no address.
            e.watch = StopEvent::Hit{kind, std::max(hit.address, address)};
            break;
          }
        }
      }
      break;
    case StopReason::Interrupted:
      // Not gdb's Ctrl-C: the emulator was told to end (a signal, Ctrl-A x, --stop-on-line).
      e.kind = interruptedByGdb ? StopEvent::Kind::Interrupted : StopEvent::Kind::Ended;
      if (!interruptedByGdb) e.message = "the emulator was asked to stop";
      break;
    case StopReason::Halted:
      e.kind = StopEvent::Kind::Halted;
      e.message = stop.message;
      break;
    case StopReason::Fault:
      e.kind = StopEvent::Kind::Fault;
      e.message = stop.message;
      break;
    case StopReason::TimeLimit:
      e.kind = StopEvent::Kind::Ended;
      // Ended, not a trap: limits_ keeps the same `until` for later runs, so the session has no
      // board time left.
      e.message = fmt::format("the run's board time limit ({:.6f} s) is reached", toSeconds(limits_.until));
      break;
  }
  return e;
}

std::string BoardTarget::timeReport() {
  const Time t = board_.now();
  return fmt::format("board time {} s, {} instructions retired, core clock {}\n", exactSeconds(t),
                     board_.instructionsRetired(), megahertz(board_.coreClock()));
}

std::string BoardTarget::clocksReport() {
  ClockPower& c = board_.clocks();
  std::string s = fmt::format("FCLK {}, HCLK {}, PCLK {}; core {} ({} bus mode)\n", megahertz(c.fclk()),
                              megahertz(c.hclk()), megahertz(c.pclk()), megahertz(board_.coreClock()),
                              board_.cpu().fastBus() ? "fast" : "asynchronous");
  for (int n = 0; n < 3; ++n) s += fmt::format("UART{}: {} baud\n", n, board_.uart(n).baudRate());
  return s;
}

std::string BoardTarget::registersReport(std::string_view blockName) {
  // An unknown name is answered with the list of valid ones.
  const Peripheral* block = board_.device(blockName);
  if (!block) {
    std::string names;
    for (const Peripheral* d : board_.devices()) names += (names.empty() ? "" : " ") + d->name();
    throw MonitorError{fmt::format("no block named '{}'; the blocks are: {}", blockName, names)};
  }
  std::string s = fmt::format("{} at {:#010x}:\n", block->name(), block->base());
  std::size_t nameWidth = 0;
  // A first pass finds the longest name, so that the addresses line up in the second.
  for (const RegisterSpec& r : block->registers()) nameWidth = std::max(nameWidth, std::strlen(r.name));
  for (const RegisterSpec& r : block->registers()) {
    // The value's width follows the register's size in bytes: 4 bytes need 4 * 2 + 2 = 10
    // characters with the 0x.
    s += fmt::format("  {:<{}}  {:#010x}  {:#0{}x}\n", r.name, nameWidth, block->base() + r.offset, block->peek(r),
                     r.width * 2 + 2);
  }
  return s;
}

std::string BoardTarget::bankedReport() {
  Cpu& cpu = board_.cpu();
  const std::uint32_t cpsr = cpu.cpsr();
  struct Row {
    Mode mode;
    const char* name;
  };
  constexpr Row kRows[] = {{Mode::User, "usr/sys"}, {Mode::Fiq, "fiq"},       {Mode::Irq, "irq"},
                           {Mode::Supervisor, "svc"}, {Mode::Abort, "abt"}, {Mode::Undefined, "und"}};
  std::string s = "mode     sp         lr         spsr\n";
  for (const Row& r : kRows) {
    // User and System mode share one set of registers, so the first row is marked current for
    // either.
    const bool current = (cpsr & kCpsrModeMask) == static_cast<std::uint32_t>(r.mode) ||
                         (r.mode == Mode::User && (cpsr & kCpsrModeMask) == static_cast<std::uint32_t>(Mode::System));
    s += fmt::format("{:<8} {:08x}   {:08x}   ", r.name, cpu.bankedSp(r.mode), cpu.bankedLr(r.mode));
    // There is no SPSR in these two modes, so a dash fills the column.
    if (r.mode == Mode::User) {
      s += "-       ";
    } else {
      const std::uint32_t spsr = cpu.bankedSpsr(r.mode);
      s += fmt::format("{:08x} {}", spsr, describeStatus(spsr));
    }
    s += current ? "  (current)\n" : "\n";
  }
  // r8-r12 of FIQ mode and of every other mode, read by switching the bank and back.
  const auto highRegisters = [&](Mode mode) {
    // Only the mode bits are replaced, and the saved CPSR is put back before returning, so the
    // core ends in the mode it was stopped in. System stands for all modes but FIQ, which alone
    // has its own r8-r12.
    cpu.setCpsr((cpsr & ~kCpsrModeMask) | static_cast<std::uint32_t>(mode));
    std::string regs;
    for (int n = 8; n <= 12; ++n) regs += fmt::format(" r{}={:08x}", n, cpu.reg(n));
    cpu.setCpsr(cpsr);
    return regs;
  };
  s += "fiq     " + highRegisters(Mode::Fiq) + "\n";
  s += "others  " + highRegisters(Mode::System) + "\n";
  return s;
}

std::string BoardTarget::reset() {
  board_.powerCycle();
  // The reset happened outside a run, so the timeline has to hear of it, and last_ is rebuilt
  // because the old stop describes a place the core has left.
  timeline_.changed();
  last_ = Stop{StopReason::Breakpoint, {}, board_.cpu().pc(), board_.instructionsRetired(), board_.now(), {}};
  return fmt::format("power-on reset; the core is held at {} (board time goes on: {:.6f} s)\n",
                     board_.describe(board_.cpu().pc()), toSeconds(board_.now()));
}

// A state file's save or load, its errors as the monitor's.
void BoardTarget::withStateFile(std::string_view path, const std::function<void(const std::string&)>& action,
                                const char* command) {
  if (path.empty()) throw MonitorError{fmt::format("needs a file name, e.g. 'monitor {} booted.state'", command)};
  // An empty function means that the run was set up without state files.
  if (!action) throw MonitorError{"this run keeps no state files"};
  try {
    action(std::string(path));
  } catch (const std::exception& e) {
    // Rethrown as the monitor's own error type, so that a failed file operation is reported like
    // any other bad command.
    throw MonitorError{e.what()};
  }
}

std::string BoardTarget::saveState(std::string_view path) {
  withStateFile(path, stateFiles_.save, "save");
  return fmt::format("saved the board at {:.6f} s to {}\n", toSeconds(board_.now()), path);
}

// gdb keeps the registers it read: 'maintenance flush register-cache'
// (flushregs) makes it read the loaded ones.
std::string BoardTarget::loadState(std::string_view path) {
  withStateFile(path, stateFiles_.load, "load");
  // Reached only if the load succeeded: a failure throws above and leaves the timeline and last_
  // as they were.
  timeline_.forget();
  last_ = Stop{StopReason::Breakpoint, {}, board_.cpu().pc(), board_.instructionsRetired(), board_.now(), {}};
  return fmt::format("loaded {}: board time {:.6f} s, the core at {}; 'flushregs' makes gdb read its registers\n",
                     path, toSeconds(board_.now()), board_.describe(board_.cpu().pc()));
}

// The handlers capture this object, so the returned list must not be used after it is gone. Each
// handler gets the text after the command's name; those without an argument refuse any through
// noArguments().
std::vector<MonitorCommand> BoardTarget::monitorCommands() {
  return {
      {"time", "", "board time and instructions retired",
       [this](std::string_view a) { noArguments(a); return timeReport(); }},
      {"clocks", "", "FCLK, HCLK, PCLK and the UARTs' baud rates",
       [this](std::string_view a) { noArguments(a); return clocksReport(); }},
      {"regs", "NAME", "a peripheral block's registers, read without side effects (e.g. regs RTC)",
       [this](std::string_view a) {
         // Checked here so that a missing name gets a usage hint instead of the unknown-block
         // message.
         if (a.empty()) throw MonitorError{"needs a block name, e.g. 'monitor regs RTC'"};
         return registersReport(a);
       }},
      {"banked", "", "sp, lr and spsr of every mode, r8-r12 of FIQ mode",
       [this](std::string_view a) { noArguments(a); return bankedReport(); }},
      {"translate", "VA", "where a virtual address leads through the MMU's tables (e.g. translate 0xc0008000)",
       [this](std::string_view a) { return board_.mmu().describe(parseAddress(a)) + "\n"; }},
      {"reset", "", "power-on reset; the core stays stopped at the reset vector",
       [this](std::string_view a) { noArguments(a); return reset(); }},
      {"reverse", "", "reverse execution's history: snapshots, their span and memory (--reverse-memory)",
       [this](std::string_view a) { noArguments(a); return timeline_.report(); }},
      {"save", "FILE", "the whole board to a state file (as --save-state)",
       [this](std::string_view a) { return saveState(a); }},
      {"load", "FILE", "the board from a state file of this image and build; the core stays stopped",
       [this](std::string_view a) { return loadState(a); }},
  };
}

}  // namespace s3c2440::gdb
