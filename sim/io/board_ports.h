// The board's three UARTs wired to their host ports (io/host_port.h): what
// each UART sends goes to its port, what comes in from a port goes onto
// the UART's RXD line at the line's pace (io/serial_feed.h), taken by the
// run loop at board-time instants. Ctrl-A x on the terminal ends the run.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "io/host_port.h"
#include "io/serial_feed.h"

namespace s3c2440 {

// Bytes typed or sent to a UART from the host.
struct HostInput {
  int uart;
  std::string bytes;
};

class BoardPorts {
 public:
  // `console` is standard output, for the ports on stdio; `flush` sends each
  // byte on at once (a run in real time). Prints each pty's path on stderr.
  BoardPorts(Board& board, const std::array<PortSpec, Uart::kChannels>& specs, OutputFile& console, bool flush);
  ~BoardPorts();
  BoardPorts(const BoardPorts&) = delete;
  BoardPorts& operator=(const BoardPorts&) = delete;

  std::array<SerialFeed*, Uart::kChannels> feeds();
  HostPort* port(int uart) { return ports_.at(uart).get(); }
  HostPort* stdioPort();  // the port on standard input, if any
  // Starts reading input; with `stdinElsewhere` standard input is left to
  // another reader (semihosting's SYS_READC) instead of a UART.
  void startInput(bool stdinElsewhere);
  bool quitTyped() const { return quit_; }

  // Recorded: what arrives is taken only where the run loop looks for it,
  // only while `live` is set, and each take is told to `taken` with the
  // bytes fed. While not live, the run loop's looks go to `replay` instead:
  // the record's owner (gdb's reverse execution) feeds there, with feed(),
  // what was taken at that place before. An empty `taken` ends the recording.
  void record(std::function<void(const HostInput&)> taken, std::function<bool()> replay);
  void setLive(bool on);
  void feed(const HostInput& input);

 private:
  bool take();  // whether it put input on a line
  bool pull(int uart);
  // Bytes taken from a host port onto a line at a time; the rest waits in
  // the port's bounded queue, holding the host's writer back.
  static constexpr std::size_t kLineBytes = 16;
  // Taken at once while recorded: the line's pull as it drains is off then.
  static constexpr std::size_t kHeldBytes = 512;
  void ctrlAX();  // typed on a terminal: the run ends

  Board& board_;
  std::array<std::unique_ptr<HostPort>, Uart::kChannels> ports_;
  std::array<std::unique_ptr<SerialFeed>, Uart::kChannels> feeds_;
  std::array<bool, Uart::kChannels> feeding_{};
  std::unique_ptr<HostPort> terminal_;  // standard input's terminal, when no UART is on it: for Ctrl-A x
  std::atomic<bool> quit_{false};  // set by the input thread
  std::size_t hostInput_ = 0;      // the executor's handle of take()
  std::function<void(const HostInput&)> taken_;
  std::function<bool()> replay_;
  bool live_ = true;
};

}  // namespace s3c2440
