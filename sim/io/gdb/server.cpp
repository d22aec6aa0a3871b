/*
 * Carries one gdb session at a time over a loopback TCP socket. An acceptor thread parks a new
 * client's descriptor in a single pending slot and calls back so that the run stops; the serving
 * thread then takes it and passes packets to a session until that ends. While the core runs, each
 * connection's watcher thread polls the socket without reading it, so the serving thread remains
 * the sole reader. The slot and the attached flag share the server's mutex, whereas quit and stop
 * are atomics looked at on short timeouts.
 */
#include "io/gdb/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace s3c2440::gdb {
namespace {

void note(const std::string& text) { fmt::print(stderr, "s3c2440-sim: gdb: {}\n", text); }

std::string peerName(int fd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "?";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(peer.sin_port));
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// --- Connection ---------------------------------------------------------------

Connection::Connection(int fd, std::function<void()> onInput)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC)), onInput_(std::move(onInput)), watcher_([this] { watch(); }) {}

// The watcher may be asleep in either of two places, so both are woken: the condition variable by
// the notify, the poll by the eventfd write. The join comes before the descriptors close, since
// the thread still uses them.
Connection::~Connection() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  watcher_.join();
  ::close(wakeFd_);
  ::close(fd_);
}

// Turning on wakes the watcher from its condition variable; turning off has to break its poll,
// which the eventfd does. If the watcher is not polling at that moment, the count stays and merely
// ends its next poll early.
void Connection::running(bool on) {
  {
    std::lock_guard lock(mutex_);
    watching_ = on;
  }
  if (on) {
    changed_.notify_all();
  } else {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

// Holds the lock except during the poll, so running() and the destructor can change the flags
// meanwhile; they are checked again after relocking.
void Connection::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return watching_ || stop_; });
    if (stop_) return;
    lock.unlock();
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(p, 2, -1);
    // Reading resets the eventfd's counter to zero; left unread, it would make every later poll
    // return at once.
    if (p[1].revents) {
      std::uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    lock.lock();
    // Input while the core runs: Ctrl-C, or the client is gone. The
    // serving thread reads it once the run has stopped.
    if (watching_ && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // The input stays unread in the socket, so the poll would report it again at once. Clearing
      // the flag gives one callback per run, until running(true) arms it again.
      watching_ = false;
      onInput_();
    }
  }
}

// Reads until at least one usable event is queued. The timeout applies to each poll, so a lone ack
// restarts the wait. One read can hold several packets; the rest stay in pending_ and are handed
// out by later calls, even after the client has closed.
std::optional<Incoming> Connection::next(int timeoutMs) {
  std::vector<Incoming> events;
  while (pending_.empty() && !closed_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::uint8_t buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    events.clear();
    decoder_.feed(std::span(buffer, static_cast<std::size_t>(n)), events);
    for (Incoming& e : events) {
      // Every event gets its answer here, including those dropped below: a nak has its resend done
      // and a bad checksum its nak, so the caller sees neither.
      write(link_.answer(e));
      // Ctrl-C has done its work through the watcher while the core ran;
      // one that comes while it stands has nothing to stop.
      const bool usable = e.kind == Incoming::Kind::Packet || (e.kind == Incoming::Kind::Bad && !e.badChecksum);
      if (usable) pending_.push_back(std::move(e));
    }
  }
  if (pending_.empty()) return std::nullopt;
  Incoming e = std::move(pending_.front());
  pending_.pop_front();
  return e;
}

void Connection::send(std::string_view payload, bool thenStopAcks) {
  write(link_.send(payload));
  // The frame is built while acks are still on, and the client's + for it is then decoded and
  // answered with nothing.
  if (thenStopAcks) link_.stopAcks();
}

void Connection::write(std::string_view bytes) {
  if (!bytes.empty()) writeAll(fd_, bytes);  // a client that is gone shows as closed on the reading side
}

// --- Server -------------------------------------------------------------------

Server::Server(Target& target, std::uint16_t port, std::function<void()> onClient)
    : target_(target), onClient_(std::move(onClient)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(fmt::format("gdb: cannot open a socket: {}", std::strerror(errno)));
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  address.sin_port = htons(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 4) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int e = errno;
    ::close(listenFd_);
    throw std::runtime_error(fmt::format("gdb: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(e)));
  }
  // Asks the kernel for the port actually bound, which differs from the argument when that was 0.
  socklen_t size = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // Started last, when the listening socket and the port are ready for the thread to use.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor sees the flag within its 20 ms poll, or after finishing a refusal, which can take a
// few seconds. After the join no other thread touches pendingFd_, so it is read without the lock.
Server::~Server() {
  stopping_ = true;
  acceptor_.join();
  ::close(listenFd_);
  if (pendingFd_ >= 0) ::close(pendingFd_);
}

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a packet per round trip: no batching delay
    bool busy;
    {
      std::lock_guard lock(mutex_);
      // A client waiting to be served counts as busy too, since there is only one slot. Test and
      // claim share one lock, so serve() cannot change the state between them.
      busy = attached_ || pendingFd_ >= 0;
      if (!busy) {
        pendingFd_ = fd;
        clientArrived_.notify_all();
      }
    }
    if (busy) {
      refuse(fd);
    } else {
      note(fmt::format("client connected from {}", peerName(fd)));
      // Called without the mutex, so the callback may use clientWaiting() without deadlock.
      if (onClient_) onClient_();
    }
  }
}

// Answers the client's first packet with an error that says why, then closes.
void Server::refuse(int fd) {
  note(fmt::format("refused a client from {}: another gdb is attached", peerName(fd)));
  PacketDecoder decoder;
  std::vector<Incoming> events;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::uint8_t buffer[1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    decoder.feed(std::span(buffer, static_cast<std::size_t>(n)), events);
    const bool gotPacket =
        std::any_of(events.begin(), events.end(), [](const Incoming& e) { return e.kind == Incoming::Kind::Packet; });
    if (gotPacket) {
      // The + is written by hand because no PacketLink is used here; gdb expects its packet
      // acknowledged before the reply.
      writeAll(fd, "+" + frame("E.another gdb is already attached to this board; only one client at a time"));
      break;
    }
  }
  // Close after the client has read the reply (and closed too), so it sees the message, not a reset.
  ::shutdown(fd, SHUT_WR);
  // Drains what the client still sends, for at most ten turns of 50 ms, so a client that never
  // closes cannot hold up the acceptor for long.
  for (int i = 0; i < 10; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
}

bool Server::clientWaiting() {
  std::lock_guard lock(mutex_);
  return pendingFd_ >= 0;
}

// Looks at quit_ every 20 ms, since quit() only sets the flag and notifies nobody. A client
// already in the slot gives true even if quit() was called.
bool Server::waitForClient() {
  std::unique_lock lock(mutex_);
  while (pendingFd_ < 0 && !quit_) clientArrived_.wait_for(lock, std::chrono::milliseconds(20));
  return pendingFd_ >= 0;
}

Server::End Server::serve(const StopEvent& stop) {
  int fd;
  {
    // Emptying the slot and setting attached_ under one lock leaves no gap in which the acceptor
    // could take a second client.
    std::lock_guard lock(mutex_);
    fd = pendingFd_;
    pendingFd_ = -1;
    attached_ = fd >= 0;
  }
  if (fd < 0) return End::Disconnected;
  End end = End::Disconnected;
  {
    // Declared before the connection so that it is destroyed after it: the watcher thread calls
    // session.interrupt() and is joined in the connection's destructor.
    Session session(target_);
    session.setStop(stop);
    Connection connection(fd, [&session] { session.interrupt(); });
    session.onRunning([&connection](bool on) { connection.running(on); });
    for (;;) {
      if (quit_) {
        end = End::Quit;
        break;
      }
      // The 20 ms timeout is what brings the loop back to look at quit_ while the client is
      // silent.
      std::optional<Incoming> in = connection.next(20);
      if (!in) {
        if (connection.closed()) break;
        continue;
      }
      if (in->kind == Incoming::Kind::Bad) {
        note("unusable packet: " + in->data);
        // The packet was already acknowledged, so gdb is waiting for a reply and gets an error
        // instead of silence.
        connection.send("E16");
        continue;
      }
      Session::Outcome outcome = session.handle(in->data);
      // Acks end with the last reply only: of two replies, the one at i = 1 carries the flag and
      // the first is still sent with acks on.
      for (std::size_t i = 0; i < outcome.replies.size(); ++i)
        connection.send(outcome.replies[i],
                        outcome.after == Session::After::StopAcks && i + 1 == outcome.replies.size());
      if (outcome.after == Session::After::Detach) {
        end = End::Detached;
        break;
      }
      if (outcome.after == Session::After::Kill) {
        end = End::Killed;
        break;
      }
      if (outcome.after == Session::After::Exited) {
        end = End::Exited;
        break;
      }
    }
  }
  // Comes after the block above, so the socket is closed and the watcher joined before the target
  // is told. attached_ is cleared only afterwards, so a new client is refused until the target has
  // finished.
  target_.detached();
  {
    std::lock_guard lock(mutex_);
    attached_ = false;
  }
  switch (end) {
    case End::Detached: note("detached; the board runs on"); break;
    case End::Disconnected: note("the client disconnected; the board runs on"); break;
    case End::Killed: note("killed: the emulation ends"); break;
    case End::Exited:
    case End::Quit: break;
  }
  return end;
}

}  // namespace s3c2440::gdb
