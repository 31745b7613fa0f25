#pragma once
// The headless back end's loopback server (inside the back end only): HTTP/1.1 with kept
// connections and WebSocket channels on 127.0.0.1. Anyone on the machine can connect, so the
// server caps what a caller without the token may hold (connections, body bytes, time); what a
// request may do and what it is answered is the shell's (headless.cpp), asked through Handlers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/result.hpp"

namespace orvik::shell {
class ChannelHub;
}

namespace orvik::shell::headless {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What the head of a request earns it: a refusal (sent at once, the body never read), or the
// largest body it may bring and whether it carried the token.
struct Admission {
  std::optional<Response> refusal;
  std::uint64_t body_limit = 0;
  bool trusted = false;
};

class LoopbackServer;
class HttpSession;

// One open connection's place under the cap; given back when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(LoopbackServer& server) : server_(server) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  LoopbackServer& server_;
};

// A channel's WebSocket: what the channel sends goes out in order; the page sends nothing.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, LoopbackServer& server, std::string id, std::unique_ptr<ConnectionSlot> slot)
      : ws_(std::move(socket)), server_(server), id_(std::move(id)), slot_(std::move(slot)) {}
  void accept(Request req);
  bool enqueue(const std::string& text);

 private:
  void on_accept(beast::error_code ec);
  void read();
  void write_next();

  websocket::stream<beast::tcp_stream> ws_;
  LoopbackServer& server_;
  std::string id_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  std::atomic<bool> closed_{false};
};

// The bytes that request bodies hold across every connection, and what one request holds of it.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  bool take(std::uint64_t n) {
    std::uint64_t used = used_.load();
    do {
      if (n > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(std::uint64_t n) { used_ -= n; }

 private:
  const std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(budget) {}
  ~BodyHold() { release(); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  bool grow(std::uint64_t n);
  void release() {
    budget_.give(held_);
    held_ = 0;
  }

 private:
  BodyBudget& budget_;
  std::uint64_t held_ = 0;
};

using UntrustedList = std::list<std::weak_ptr<HttpSession>>;

// One connection: its requests one after another, each read under the limits, admitted, handled
// and answered; a channel request moves the connection to a WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, LoopbackServer& server, std::unique_ptr<ConnectionSlot> slot);
  ~HttpSession();
  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->wait_request(); });
  }
  // Any thread.
  void reply(Response res) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->write(std::move(res));
    });
  }
  void upgrade(Request req, std::string id);
  // Any thread: ends the connection (it gave way to newer ones).
  void evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

  // Kept by the server under its connection lock.
  std::optional<UntrustedList::iterator> untrusted_at;

 private:
  void wait_request();
  void read_head();
  void on_head(beast::error_code ec);
  void read_body();
  void on_body(beast::error_code ec, std::size_t n);
  void dispatch_request();
  void refuse(Response res);
  void refuse_busy();
  void done();
  void write(Response res);

  beast::tcp_stream stream_;
  LoopbackServer& server_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point body_start_;
  std::uint64_t body_bytes_ = 0;
  BodyHold body_hold_;  // the current request's share of the body budget, until its answer is out
  bool first_ = true;
};

// The listening socket, the connections under their caps, and the requests in flight.
class LoopbackServer {
 public:
  struct Handlers {
    // The checks on a request's head (Host, Origin, method, token), and the body it may bring.
    std::function<Admission(const Request& head)> admit;
    // A request that passed `admit` and arrived whole; answered through the session.
    std::function<void(std::shared_ptr<HttpSession>, Request)> handle;
  };

  LoopbackServer(ChannelHub& channels, Handlers handlers);
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port; then `preferred` is tried first when given) and
  // accepts from then on; the port it listens on.
  Result<std::uint16_t> start(std::uint16_t port, std::uint16_t preferred);
  // Closes the listening socket; connections already open finish on their own.
  void stop();
  // Waits (at most a second) for the requests read and not yet answered.
  void drain();

  // ---- for the sessions (any thread) ----
  Admission admit(const Request& head) const { return handlers_.admit(head); }
  void handle(std::shared_ptr<HttpSession> session, Request req) { handlers_.handle(std::move(session), std::move(req)); }
  ChannelHub& channels() { return channels_; }
  BodyBudget& body_budget() { return body_budget_; }
  void release_slot();
  // The session waits for a head or serves a request without the token: it may give way.
  void mark_untrusted(const std::shared_ptr<HttpSession>& s);
  void mark_trusted(HttpSession& s);
  void begin_request() { ++inflight_; }
  void end_request() { --inflight_; }

 private:
  void accept_next();
  // Under conn_mu_.
  std::shared_ptr<HttpSession> take_oldest_untrusted();
  std::unique_ptr<ConnectionSlot> take_slot();

  ChannelHub& channels_;
  Handlers handlers_;
  BodyBudget body_budget_;  // before every session, so it outlives them all
  std::atomic<int> inflight_{0};
  std::mutex conn_mu_;
  std::size_t open_ = 0;
  UntrustedList untrusted_;
  std::mutex server_mu_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_pause_;
};

}  // namespace orvik::shell::headless
