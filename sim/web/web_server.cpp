/*
 * Serves the page's files over HTTP and the board's frames over WebSockets, from one io_context
 * run by a single thread. A connection is accepted by Impl and read by an HttpSession; when it
 * asks for an upgrade at /ws, its socket and its slot move on to a WsSession. Frames enter through
 * publish, which posts them to the io thread, where deliver offers them to each joined session.
 * Sessions, queues and counts belong to that thread while it runs, so they need no lock; only the
 * client count is copied to an atomic for others. A session has no other owner than its pending
 * handlers and, once joined, the set in Impl.
 */
#include "web/web_server.h"

#include <utility>  // before Asio 1.74, whose awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include "web/origin_check.h"

namespace s3c2440::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The result points into the caller's string, so it may be used only while the request it came
// from lives.
std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// 8 << 10 is 8192 bytes, used both as the parser's header limit and as the most a connection's
// read buffer may hold.
constexpr std::size_t kHeaderBytes = 8 << 10;
constexpr int kSocketBufferBytes = 256 << 10;
constexpr auto kRequestTimeout = std::chrono::seconds(15);  // a request that dawdles is closed

}  // namespace

class WsSession;

class WebServer::Impl {
 public:
  // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
  // exception. The thread starts last: port_ is then known to every handler, and the pending
  // accept gives io_.run() work, without which it would return at once.
  Impl(WebServer& owner, std::uint16_t port, const WebAssets& assets, ServerLimits limits, ServerHandlers handlers)
      : owner_(owner), assets_(assets), limits_(limits), handlers_(std::move(handlers)), acceptor_(io_) {
    const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error(fmt::format("--web {}: cannot listen on 127.0.0.1:{}: {}", port, port, ec.message()));
    // With port 0 the system chooses, so the real number is asked of the socket; the Host check
    // and the printed address need it.
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  // stop() makes run() return without completing what is pending. Only after the join may this
  // thread touch the sessions.
  ~Impl() {
    io_.stop();
    thread_.join();
    sessions_.clear();
  }

  std::uint16_t port() const { return port_; }
  const WebAssets& assets() const { return assets_; }
  const ServerLimits& limits() const { return limits_; }
  const ServerHandlers& handlers() const { return handlers_; }

  // The string is shared and constant, so one copy serves every client's queue. Posting returns at
  // once, and the caller never waits for a socket.
  void publish(std::string frame) {
    auto shared = std::make_shared<const std::string>(std::move(frame));
    net::post(io_, [this, shared] { deliver(shared); });
  }

  // Connections (io thread). A slot is held by each connection while it lives.
  struct Slot {
    Impl* server;
    explicit Slot(Impl* s) : server(s) { ++server->connections_; }
    ~Slot() { --server->connections_; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  };
  bool roomForClient() const { return sessions_.size() < limits_.clients; }
  const std::shared_ptr<const std::string>& latest() const { return latest_; }
  // From here on deliver reaches the session, and the set keeps it alive. The count is copied out
  // so that the run loop can skip making frames when nobody is connected.
  void joined(const std::shared_ptr<WsSession>& s) {
    sessions_.insert(s);
    owner_.clients_ = sessions_.size();
  }
  void left(const std::shared_ptr<WsSession>& s) {
    sessions_.erase(s);
    owner_.clients_ = sessions_.size();
  }

 private:
  // Defined below the session classes, because the bodies need their complete types.
  void accept();
  void deliver(const std::shared_ptr<const std::string>& frame);

  WebServer& owner_;
  const WebAssets& assets_;
  ServerLimits limits_;
  ServerHandlers handlers_;
  std::uint16_t port_ = 0;
  std::size_t connections_ = 0;
  std::set<std::shared_ptr<WsSession>> sessions_;
  std::shared_ptr<const std::string> latest_;  // the last frame published
  // After the sessions and the count they keep: the context's end drops the
  // handlers still pending, and with them the last sessions.
  net::io_context io_;  // run by one thread, posted to by the run loop
  // Built on io_, so it must be declared after it and is destroyed before it.
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One WebSocket client: its reads, and its bounded queue of frames to write.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, WebServer::Impl& server, std::unique_ptr<WebServer::Impl::Slot> slot)
      : ws_(std::move(socket)), server_(server), slot_(std::move(slot)) {}

  void start(http::request<http::empty_body> request) {
    // What the system holds for a client that does not read is bounded too:
    // past it, the client's own queue fills and frames are lost.
    beast::error_code ignored;
    ws_.next_layer().socket().set_option(net::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
    // Beast's suggested server settings bound the handshake and drop a peer that has gone silent,
    // so that it does not keep its slot for ever.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(server_.limits().messageBytes);
    ws_.text(true);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Joining, greeting and latest frame are queued within one handler, so no frame from deliver
      // can come ahead of the greeting. If the handshake failed, the session was never joined and
      // ends with this handler.
      self->server_.joined(self);
      self->queue(std::make_shared<const std::string>(self->server_.handlers().greeting()));
      if (const auto& latest = self->server_.latest()) self->queue(latest);  // the state until the next frame
      self->read();
    });
  }

  // A frame for this client, or lost when it has too many waiting.
  void offer(const std::shared_ptr<const std::string>& frame) {
    // After a loss, frames are dropped until the queue is quite empty. Then the greeting goes
    // first, to give the client a state to start from, and this frame follows it.
    if (lostFrames_) {
      if (!queue_.empty()) return;  // the socket still has not taken what it had
      lostFrames_ = false;
      queue(std::make_shared<const std::string>(server_.handlers().greeting()));
    }
    // The frame being written counts too. With a limit of 8, a ninth frame finds one in writing
    // and seven waiting: the seven and the new one are lost, and the first stays because the
    // socket still reads from its string.
    if (queue_.size() >= server_.limits().queuedFrames) {
      queue_.erase(queue_.begin() + 1, queue_.end());  // the first is being written
      lostFrames_ = true;
      return;
    }
    queue(frame);
  }

 private:
  // A stream allows one write at a time. A frame that is alone in the queue starts one; otherwise
  // a write is under way, and its completion goes on to the next.
  void queue(std::shared_ptr<const std::string> frame) {
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) write();
  }

  // The frame is popped only once it is written, so the queue keeps its bytes alive meanwhile.
  void write() {
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  // Beast handles pings and close frames only while a read is pending, so each handled message
  // starts the next read.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();  // gone, or a message past the limit (Beast closes with 1009)
      if (!self->ws_.got_text()) {
        self->ws_.async_close(websocket::close_reason(websocket::close_code::bad_payload, "text messages only"),
                              [self](beast::error_code) { self->end(); });
        return;
      }
      // The text is copied out first, because the buffer must be emptied: the next read would
      // append to what is left in it.
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (const auto answer = self->server_.handlers().message(text))
        self->queue(std::make_shared<const std::string>(*answer));
      self->read();
    });
  }

  // The read and the write may both fail on one broken connection; only the first removes the
  // session. The object itself lives until its last pending handler is gone.
  void end() {
    if (ended_) return;
    ended_ = true;
    server_.left(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebServer::Impl& server_;
  std::unique_ptr<WebServer::Impl::Slot> slot_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool lostFrames_ = false, ended_ = false;
};

// One HTTP connection: requests for the page's files, or the upgrade to a WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, WebServer::Impl& server)
      : stream_(std::move(socket)), server_(server), slot_(std::make_unique<WebServer::Impl::Slot>(&server)) {}

  // A parser serves one message, so each request gets a new one, while buffer_ stays since it may
  // hold the start of the next. The deadline is set only here, so it covers the idle wait, the
  // request and its response together.
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderBytes);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRequest(ec);
    });
  }

 private:
  using Response = http::response<http::string_body>;

  void onRequest(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted) {
      return close();
    }
    if (ec) {
      // Malformed, oversized or with a body (requests here have none).
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        return answer(http::status::bad_request, fmt::format("bad request: {}\n", ec.message()), false);
      return close();
    }
    http::request<http::empty_body> request = parser_->release();
    // A missing Host gives an empty string. The check comes before all else, so it covers files
    // and WebSocket alike.
    const std::string host(request[http::field::host]);
    if (!hostAllowed(host, server_.port()))
      return answer(http::status::forbidden,
                    fmt::format("Host '{}' refused: this server answers only 127.0.0.1:{} and localhost:{}\n", host,
                                server_.port(), server_.port()),
                    false);
    if (websocket::is_upgrade(request)) return upgrade(std::move(request), host);
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return answer(http::status::method_not_allowed, "only GET and HEAD\n", request.keep_alive());
    const Asset* asset = server_.assets().find(view(request.target()));
    if (!asset) return answer(http::status::not_found, "not found\n", request.keep_alive());
    auto response = std::make_shared<Response>(http::status::ok, request.version());
    response->set(http::field::content_type, asset->type);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    // Only styles may be inline: scripts must come as files from this server, and no other page
    // may frame this one.
    response->set("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'");
    response->keep_alive(request.keep_alive());
    if (request.method() == http::verb::head) {
      // HEAD announces the length GET would send; prepare_payload would announce that of the empty
      // body.
      response->content_length(asset->body.size());
    } else {
      response->body() = asset->body;
      response->prepare_payload();
    }
    send(response);
  }

  void upgrade(http::request<http::empty_body> request, const std::string& host) {
    const auto origin = request.find(http::field::origin);
    const bool hasOrigin = origin != request.end();
    if (request.target() != "/ws") return answer(http::status::not_found, "the WebSocket is at /ws\n", false);
    if (!originAllowed(hasOrigin ? view(origin->value()) : std::string_view(), hasOrigin, host))
      return answer(http::status::forbidden,
                    fmt::format("Origin '{}' refused: only this server's own page may open its WebSocket\n",
                                std::string(origin->value())),
                    false);
    if (!server_.roomForClient())
      return answer(http::status::service_unavailable,
                    fmt::format("too many clients: at most {} at once\n", server_.limits().clients), false);
    // The HTTP deadline is lifted before the socket leaves; the WebSocket has its own timeouts.
    // Moving the slot keeps the connection counted once, and this session ends with no operation
    // pending.
    stream_.expires_never();
    std::make_shared<WsSession>(stream_.release_socket(), server_, std::move(slot_))->start(std::move(request));
  }

  void answer(http::status status, std::string text, bool keepAlive) {
    auto response = std::make_shared<Response>(status, 11);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->keep_alive(keepAlive);
    response->body() = std::move(text);
    response->prepare_payload();
    send(response);
  }

  // The handler holds the response, which must live until it is written. The next request is read
  // only after that, so answers keep the order of requests.
  void send(const std::shared_ptr<Response>& response) {
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec || !response->keep_alive()) return self->close();
      self->read();
    });
  }

  // Nothing new is started here, so the session's last reference goes, and its destruction closes
  // the socket and frees the slot.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  WebServer::Impl& server_;
  std::unique_ptr<WebServer::Impl::Slot> slot_;
  beast::flat_buffer buffer_{kHeaderBytes};
  std::optional<http::request_parser<http::empty_body>> parser_;
};

void WebServer::Impl::accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      // A WebSocket client still holds its slot, so it counts towards this limit as well.
      if (connections_ >= limits_.connections) {
        beast::error_code ignored;
        socket.close(ignored);  // too many at once: closed before a byte is read
      } else {
        std::make_shared<HttpSession>(std::move(socket), *this)->read();
      }
    }
    // Accepting goes on after an error too; one failed connection does not end the server.
    if (acceptor_.is_open()) accept();
  });
}

void WebServer::Impl::deliver(const std::shared_ptr<const std::string>& frame) {
  latest_ = frame;
  // async_write never calls its handler from within the call, so no session can leave the set
  // during this loop.
  for (const auto& session : sessions_) session->offer(frame);
}

WebServer::WebServer(std::uint16_t port, const WebAssets& assets, ServerLimits limits, ServerHandlers handlers)
    : impl_(std::make_unique<Impl>(*this, port, assets, limits, std::move(handlers))), port_(impl_->port()) {}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
WebServer::~WebServer() = default;

void WebServer::publish(std::string frame) { impl_->publish(std::move(frame)); }

}  // namespace s3c2440::web
