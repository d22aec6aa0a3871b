/*
 * Turns the end of a run into text: first a short phrase for the cause, then a report read from
 * the board as it stands at the stop. The phrase comes from the board's stop reason, refined by
 * what the host side noted in RunEnd, and the caller passes it on to the report. Lines are built
 * up from several calls to say, so the order of those calls is the layout.
 */
#include "app/summary.h"

#include "app/messages.h"
#include "core/board.h"
#include "io/buzzer_monitor.h"
#include "io/serial_rates.h"
#include "io/units.h"

namespace s3c2440 {

std::string stopCause(const Stop& result, const RunEnd& end) {
  switch (result.reason) {
    case StopReason::TimeLimit:
      // The earlier of the two limits is named: a script stop at 2 s under a limit of 5 s is the
      // script's, while a tie goes to --seconds. With both at kNever, board time itself ran out.
      if (end.scriptStop < end.seconds) return fmt::format("the script's stop at {} s", toSeconds(end.scriptStop));
      if (end.seconds != kNever) return fmt::format("--seconds {}", toSeconds(end.seconds));
      return "the end of board time";
    case StopReason::InstructionLimit: return fmt::format("--instructions {}", end.instructions);
    case StopReason::Interrupted:
      // Several of these may be set at once; the first that holds gives the cause, so their order
      // is their priority.
      if (end.quitTyped) return "Ctrl-A x";
      if (end.guestExit) return fmt::format("the guest exited with status {}", *end.guestExit);
      if (end.lineSeen) return fmt::format("line seen: {}", *end.lineSeen);
      if (end.gdbKilled) return "gdb's kill";
      if (end.outputFailed) return "an output could not be written";
      return stopReasonName(result.reason);  // a signal: the next line names it
    default: return stopReasonName(result.reason);
  }
}

void printSummary(Board& board, const Stop& result, const std::string& cause, double hostSeconds,
                  BuzzerMonitor& buzzer) {
  const Time now = board.now();
  say("\n--- s3c2440-sim: stopped ({}) at {:.6f} s of board time", cause, toSeconds(now));
  say(", {} instructions, {:.3f} s on the host\n", board.instructionsRetired(), hostSeconds);
  if (!result.message.empty()) say("    {}\n", result.message);
  // Printed only when the count is not zero; these instructions are part of the total above.
  if (const std::uint64_t repeated = board.instructionsRepeated())
    say("    {} of the instructions counted without running them: loops proven to change nothing\n",
               repeated);
  ClockPower& c = board.clocks();
  say("clocks: FCLK {}, HCLK {}, PCLK {}, core {} ({} bus mode)\n", megahertz(c.fclk()),
             megahertz(c.hclk()), megahertz(c.pclk()), megahertz(board.coreClock()),
             board.cpu().fastBus() ? "fast" : "asynchronous");
  for (int n = 0; n < 3; ++n) {
    Uart& u = board.uart(n);
    say("uart{}: {} baud, {} bytes sent", n, u.baudRate(), u.bytesSent());
    // What the stop cut belongs with what was sent, before anything received.
    if (const std::size_t cut = (u.sending() ? 1 : 0) + u.bytesWaiting())
      say("; the stop cut {} more ({} on the wire, {} waiting)", cut, u.sending() ? 1 : 0, u.bytesWaiting());
    if (u.receiveOverruns()) say("; {} received bytes lost to overruns", u.receiveOverruns());
    if (u.overrunsUnread() > 1)
      say(" ({} since the guest last read its receiver: it is not reading it)", u.overrunsUnread());
    say("\n");
    if (u.bytesSent())  // a rate nothing was sent at is no one's concern
      if (const std::string note = nonstandardBaudNote(u.baudRate()); !note.empty()) say("    {}\n", note);
  }
  for (const SleepInterval& s : board.sleep().intervals()) {
    // An interval still open has kNever as its end, so it has no length or waking source to print
    // and takes its own form.
    if (s.end == kNever)
      say("sleep: from {:.6f} s, still asleep{}\n", toSeconds(s.start), s.sdramKept ? "" : ", SDRAM lost");
    else
      say("sleep: {:.6f} s to {:.6f} s ({:.3f} s), woken by the {}{}\n", toSeconds(s.start),
                 toSeconds(s.end), toSeconds(s.end - s.start), s.wokenBy, s.sdramKept ? "" : ", SDRAM lost");
  }
  // The current board time is handed over so that the episodes are those up to the stop.
  const auto episodes = buzzer.episodes(now);
  if (episodes.empty()) say("buzzer: silent\n");
  for (const auto& e : episodes) {
    say("buzzer: {:.6f} s to {:.6f} s ({:.3f} s) at {:.1f} Hz\n", toSeconds(e.start), toSeconds(e.end),
               toSeconds(e.end - e.start), e.hz);
  }
}

}  // namespace s3c2440
