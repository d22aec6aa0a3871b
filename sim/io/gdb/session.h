// The GDB remote protocol's commands, over a Target: one decoded packet in,
// the packets to send back out. Resuming commands block in the target until
// it stops; interrupt() (from the connection's reader) stops them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io/gdb/target.h"

namespace s3c2440::gdb {

class Session {
 public:
  enum class After {
    Nothing,
    StopAcks,  // QStartNoAckMode was agreed: no acks from the next packet on
    Detach,    // gdb detached: the board goes on on its own
    Kill,      // gdb killed the program: the emulation ends
    Exited,    // the run is over (a W packet was sent)
  };
  struct Outcome {
    std::vector<std::string> replies;  // payloads, in order (O packets first)
    After after = After::Nothing;
  };

  explicit Session(Target& target);

  Outcome handle(std::string_view packet);

  // Ctrl-C from gdb: stops a running step or continue, ignored otherwise.
  void interrupt();
  // Told when a continue starts and ends (a step returns at once).
  void onRunning(std::function<void(bool)> hook) { onRunning_ = std::move(hook); }

  // How the core stands, for `?` and after a resume.
  void setStop(StopEvent stop) { last_ = std::move(stop); }

 private:
  std::string stopReply(const StopEvent& stop);
  Outcome resume(bool step, std::string_view address);
  Outcome reverse(bool step);
  // Runs `run` as the core running: Ctrl-C reaches the target meanwhile;
  // `announce` tells the connection (a continue, not a step).
  void running(const std::function<void()>& run, bool announce);
  Outcome vCont(std::string_view actions);
  std::string readRegisters();
  std::string writeRegisters(std::string_view hex);
  std::string readRegister(std::string_view args);
  std::string writeRegister(std::string_view args);
  std::string readMemory(std::string_view args);
  std::string writeMemory(std::string_view args, bool binary);
  std::string point(std::string_view args, bool insert);
  std::string query(std::string_view packet, Outcome& outcome);
  std::string features(std::string_view args);
  Outcome monitor(std::string_view hexCommand);

  Target& target_;
  StopEvent last_{StopEvent::Kind::Trap};
  std::mutex runningMutex_;
  bool running_ = false;
  std::function<void(bool)> onRunning_;
  // gdb for ARM takes a watchpoint as stopping before the access and steps
  // over the accessing instruction itself; the core stops after it, so that
  // step has nothing left to do.
  bool stepAfterWatch_ = false;
};

}  // namespace s3c2440::gdb
