// The page's server: HTTP for the page and its files, a WebSocket (/ws) for
// the board's live state and the page's input, on 127.0.0.1 only (never
// another interface), on a thread of its own that never waits for the board
// and that the board never waits for.
//
// Built on Boost.Beast (Debian's libboost-dev, header-only): a complete HTTP
// parser and WebSocket framing with limits on header, body and message
// sizes, masking and the close handshake, on one asio thread for every
// client, so each client's queue is ours to bound. (libwebsockets and
// civetweb run their own loops or a thread per client, and civetweb takes a
// frame of any announced size into memory before a handler sees it.)
//
// Each client has a queue of at most `queuedFrames` frames. A client that
// does not read them in time (a slow link, a stalled tab) loses the waiting
// ones; once its socket has taken what it had, it is sent the greeting
// again (the state to start from) and then the frames that follow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/web_assets.h"

namespace s3c2440::web {

struct ServerLimits {
  std::size_t clients = 32;              // WebSocket clients at once; more are answered 503
  std::size_t connections = 128;         // TCP connections at once; more are closed at once
  std::size_t messageBytes = 64 << 10;   // the largest message a client may send (close 1009 past it)
  std::size_t queuedFrames = 8;          // frames a client may have waiting before it loses them
};

struct ServerHandlers {
  // A client's text message, on the server's thread; what to answer that
  // client (an error), if anything.
  std::function<std::optional<std::string>(std::string_view)> message;
  // The first message of each client, and the one after frames it lost.
  std::function<std::string()> greeting;
};

class WebServer {
 public:
  // Listens on 127.0.0.1:`port` at once (0: any free port, see port());
  // throws std::runtime_error with the system's reason.
  WebServer(std::uint16_t port, const WebAssets& assets, ServerLimits limits, ServerHandlers handlers);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t clients() const { return clients_.load(std::memory_order_relaxed); }
  // From any thread: a frame for every client. The last one is also what a
  // client that connects later is sent after the greeting.
  void publish(std::string frame);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> clients_{0};
};

}  // namespace s3c2440::web
