// A raw GDB remote-protocol client over TCP, for tests and benchmarks of
// the server: sends frames, reads packets back (acks skipped).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/gdb/packet.h"

namespace s3c2440::gdb {

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as gdb does
  }
  ~Client() { ::close(fd); }
  void send(std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until a whole packet came (acks skipped); "" on a timeout or close.
  std::string packet(int timeoutMs = 5000) {
    for (;;) {
      while (!pending.empty()) {
        Incoming e = std::move(pending.front());
        pending.erase(pending.begin());
        if (e.kind == Incoming::Kind::Packet) return e.data;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), pending);
    }
  }
  std::string ask(std::string_view payload) {
    send(frame(payload));
    return packet();
  }
  int fd;
  bool connected;
  PacketDecoder decoder;
  std::vector<Incoming> pending;
};

}  // namespace s3c2440::gdb
