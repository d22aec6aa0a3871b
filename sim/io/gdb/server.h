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

// One client's socket: the reader thread decodes what comes in, answers
// acks, passes Ctrl-C to `onInterrupt` at once and queues the packets.
class Connection {
 public:
  Connection(int fd, std::function<void()> onInterrupt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next packet (or unusable packet), waiting up to `timeoutMs`; nullopt
  // on a timeout or once the client is gone (closed() then says so).
  std::optional<Incoming> next(int timeoutMs);
  bool closed();
  // Sends a payload; `thenStopAcks` ends acks right after it (QStartNoAckMode).
  void send(std::string_view payload, bool thenStopAcks = false);

 private:
  void readLoop();
  void write(std::string_view bytes);

  int fd_;
  std::function<void()> onInterrupt_;
  std::mutex sendMutex_;
  PacketLink link_;
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::deque<Incoming> queue_;
  bool closed_ = false;
  std::thread reader_;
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
