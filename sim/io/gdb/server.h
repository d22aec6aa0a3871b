// The GDB server's sockets: a listener on 127.0.0.1 (never another
// interface), one client at a time, and a reader thread per client that
// sees Ctrl-C while the core runs. A second client while one is attached
// gets an error reply saying so and is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "io/gdb/packet.h"
#include "io/gdb/session.h"

namespace s3c2440::gdb {

// One client's socket. The serving thread reads and answers it itself;
// while the core runs, a watcher thread looks for input (Ctrl-C, or the
// client going away) and calls `onInput` once, so the run stops.
class Connection {
 public:
  Connection(int fd, std::function<void()> onInput);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next packet (or unusable packet), waiting up to `timeoutMs`; nullopt
  // on a timeout or once the client is gone (closed() then says so).
  std::optional<Incoming> next(int timeoutMs);
  bool closed() const { return closed_ && pending_.empty(); }
  // Sends a payload; `thenStopAcks` ends acks right after it (QStartNoAckMode).
  void send(std::string_view payload, bool thenStopAcks = false);
  // Whether the core runs now: the watcher looks for input only then.
  void running(bool on);

 private:
  void watch();
  void write(std::string_view bytes);

  int fd_;
  int wakeFd_;  // an eventfd that ends the watcher's wait
  std::function<void()> onInput_;
  PacketDecoder decoder_;
  PacketLink link_;
  std::deque<Incoming> pending_;
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool watching_ = false, stop_ = false;
  std::thread watcher_;
};

class Server {
 public:
  // Listens on 127.0.0.1:`port`; port 0 takes a free one (see port()).
  // `onClient` is called (from the listener thread) when a client connects
  // while none is attached: the run loop should stop and serve it.
  Server(Target& target, std::uint16_t port, std::function<void()> onClient);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  bool clientWaiting();
  // Blocks until a client connects; false if quit() was called first.
  bool waitForClient();

  enum class End { Detached, Disconnected, Killed, Exited, Quit };
  // Serves the waiting client from `stop` until it leaves or the run ends.
  End serve(const StopEvent& stop);

  // Ends a wait or a session at the next look (safe from a signal handler).
  void quit() { quit_ = true; }

 private:
  void acceptLoop();
  void refuse(int fd);

  Target& target_;
  std::function<void()> onClient_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable clientArrived_;
  int pendingFd_ = -1;
  bool attached_ = false;
  std::atomic<bool> quit_{false};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace s3c2440::gdb
