#include "io/board_ports.h"

#include <fmt/format.h>

namespace s3c2440 {

BoardPorts::BoardPorts(Board& board, const std::array<PortSpec, Uart::kChannels>& specs, OutputFile& console,
                       bool flush)
    : board_(board) {
  for (int n = 0; n < Uart::kChannels; ++n) {
    ports_[n] = std::make_unique<HostPort>(fmt::format("uart{}", n), specs[n], &console,
                                           [this] { board_.executor().hostInputArrived(); });
    feeds_[n] = std::make_unique<SerialFeed>(board.scheduler(), board.uart(n));
    feeds_[n]->setDrainedListener([this, n] { pull(n); });
    HostPort* port = ports_[n].get();
    if (port->kind() != PortSpec::None)
      board.uart(n).addTransmitListener([this, port, flush](std::uint8_t byte, Time) {
        if (board_.replay().fresh()) port->put(byte, flush);
      });
    if (port->kind() == PortSpec::Pty) fmt::print(stderr, "s3c2440-sim: uart{} on {}\n", n, port->ptyPath());
    if (specs[n].wait) port->waitForClient();
    port->setQuitHandler([this] { ctrlAX(); });
  }
  hostInput_ = board.executor().addHostInput([this] { return take(); },
                                [this] {
                                  for (int n = 0; n < Uart::kChannels; ++n)
                                    if (feeding_[n] && ports_[n]->inputOpen()) return true;
                                  return false;
                                });
}

BoardPorts::~BoardPorts() { board_.executor().removeHostInput(hostInput_); }

std::array<SerialFeed*, Uart::kChannels> BoardPorts::feeds() {
  return {feeds_[0].get(), feeds_[1].get(), feeds_[2].get()};
}

HostPort* BoardPorts::stdioPort() {
  for (auto& p : ports_)
    if (p->kind() == PortSpec::Stdio) return p.get();
  return nullptr;
}

void BoardPorts::startInput(bool stdinElsewhere) {
  bool stdinTaken = false;
  for (int n = 0; n < Uart::kChannels; ++n) {
    HostPort& p = *ports_[n];
    if (p.kind() != PortSpec::Stdio && p.kind() != PortSpec::Pty) continue;
    if (p.kind() == PortSpec::Stdio) {
      if (stdinTaken) continue;  // standard input feeds the first UART on stdio
      stdinTaken = true;
    }
    p.startInput();
    feeding_[n] = !(p.kind() == PortSpec::Stdio && stdinElsewhere);
  }
  // No UART on the terminal (each on its pty): it still takes Ctrl-A x.
  if (!stdinTaken && !stdinElsewhere) {
    terminal_ = std::make_unique<HostPort>("terminal", PortSpec{PortSpec::Stdio, {}}, nullptr, nullptr);
    terminal_->setQuitHandler([this] { ctrlAX(); });
    terminal_->startEscapeOnly();
  }
}

// Ctrl-A x, on an input thread.
void BoardPorts::ctrlAX() {
  quit_ = true;
  board_.requestStop();
}

// Run-loop thread, at a board-time instant: what arrived goes on the lines now.
bool BoardPorts::take() {
  bool fed = false;
  if (!taken_) {
    for (int n = 0; n < Uart::kChannels; ++n) fed = pull(n) || fed;
    return fed;
  }
  if (!live_) return replay_ && replay_();  // live input waits in the ports
  for (int n = 0; n < Uart::kChannels; ++n) {
    if (!feeding_[n]) continue;
    const std::string bytes = ports_[n]->take(kHeldBytes);
    if (bytes.empty()) continue;
    feeds_[n]->send(bytes);
    taken_({n, bytes});
    fed = true;
  }
  return fed;
}

// A line that has drained takes its port's next bytes at once (an event's
// instant, not one a recording can stop at: not while recorded).
bool BoardPorts::pull(int uart) {
  if (taken_) return false;
  SerialFeed& feed = *feeds_[uart];
  if (!feeding_[uart] || feed.queued() >= kLineBytes) return false;
  const std::string bytes = ports_[uart]->take(kLineBytes - feed.queued());
  feed.send(bytes);
  return !bytes.empty();
}

void BoardPorts::record(std::function<void(const HostInput&)> taken, std::function<bool()> replay) {
  taken_ = std::move(taken);
  replay_ = std::move(replay);
  live_ = true;
  board_.executor().hostInputArrived();  // what waits is looked at again, either way
}

void BoardPorts::setLive(bool on) {
  if (on && !live_) board_.executor().hostInputArrived();
  live_ = on;
}

void BoardPorts::feed(const HostInput& input) { feeds_.at(input.uart)->send(input.bytes); }

}  // namespace s3c2440
