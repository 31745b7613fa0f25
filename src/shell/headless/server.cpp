#include "shell/headless/server.hpp"

#include <limits>
#include <thread>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "shell/bridge.hpp"

namespace orvik::shell::headless {

namespace {

// Limits of the server: nothing a caller without the token sends may hold memory, descriptors or
// time for long.
constexpr auto kHeadDeadline = std::chrono::seconds(10);   // a request head arrives in full
constexpr auto kIdleTimeout = std::chrono::seconds(10);    // between requests on a kept connection
constexpr auto kWriteDeadline = std::chrono::seconds(60);  // an answer is taken in
constexpr auto kBodyStall = std::chrono::seconds(5);       // no byte of a body for this long ends it
constexpr auto kBodyGrace = std::chrono::seconds(5);       // before the rate is held to
constexpr std::uint64_t kMinBodyRate = 32u * 1024;         // bytes per second, on average
constexpr std::size_t kBodyReadBytes = 64u * 1024;         // room a body's reads take at once
constexpr std::size_t kHeaderLimit = 16u * 1024;
// One budget for the bodies of every request in flight, from the head to the written answer. A
// body is charged four times its length: while the command is handed over its bytes, the JSON
// reader's buffer (which grows by doubling) and the arguments parsed from them are all held. Two
// of the largest bodies fit; past it a request is refused at its head with 503.
constexpr std::uint64_t kBodyBudget = 512u * 1024 * 1024;
constexpr std::uint64_t kBodyCharge = 4;
constexpr const char* kBodyBudgetSpent =
    "the app is busy taking in other large requests; this one was refused, try again in a moment";
constexpr std::size_t kWsMessageLimit = 64u * 1024;        // the page sends nothing into a channel
// Connections not (yet) carrying the token on their request: waiting for a head, or fetching the
// page's files. The oldest gives way when more arrive, so they can never crowd out the page's
// commands and channels, which share the larger cap on every open connection.
constexpr std::size_t kMaxUntrusted = 64;
constexpr std::size_t kMaxOpen = 384;


}  // namespace

bool BodyHold::grow(std::uint64_t n) {
  if (n > std::numeric_limits<std::uint64_t>::max() / kBodyCharge || !budget_.take(n * kBodyCharge)) return false;
  held_ += n * kBodyCharge;
  return true;
}

LoopbackServer::LoopbackServer(ChannelHub& channels, Handlers handlers)
    : channels_(channels), handlers_(std::move(handlers)), body_budget_(kBodyBudget) {}

Result<std::uint16_t> LoopbackServer::start(std::uint16_t port, std::uint16_t preferred) {
  auto& io = Runtime::get().io();
  auto listen_on = [&io](std::uint16_t port) {
    auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(io));
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(asio::socket_base::max_listen_connections);
    return acc;
  };
  std::unique_ptr<tcp::acceptor> acc;
  if (port == 0 && preferred != 0) {
    try {
      acc = listen_on(preferred);
    } catch (const std::exception&) {
      acc.reset();  // taken since: any free port does
    }
  }
  std::uint16_t bound = 0;
  try {
    if (!acc) acc = listen_on(port);
    bound = acc->local_endpoint().port();
    std::lock_guard lk(server_mu_);
    acceptor_ = std::move(acc);
  } catch (const std::exception& e) {
    return fail(fmt::format("could not listen on 127.0.0.1:{}: {}", port, e.what()));
  }
  accept_next();
  return bound;
}

void LoopbackServer::accept_next() {
  std::lock_guard lk(server_mu_);
  if (!acceptor_) return;
  acceptor_->async_accept(asio::make_strand(Runtime::get().io()), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or another passing fault): wait a moment instead of spinning on it,
      // and make room by ending the oldest connection without the token.
      std::shared_ptr<HttpSession> evicted;
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
        std::lock_guard lk(conn_mu_);
        evicted = take_oldest_untrusted();
      }
      if (evicted) evicted->evict();
      std::lock_guard lk(server_mu_);
      if (!acceptor_) return;
      auto pause = std::chrono::milliseconds(evicted ? 2 : 100);
      accept_pause_ = std::make_unique<asio::steady_timer>(acceptor_->get_executor(), pause);
      accept_pause_->async_wait([this](beast::error_code wec) {
        if (!wec) accept_next();
      });
      return;
    }
    if (auto slot = take_slot()) {
      std::make_shared<HttpSession>(std::move(s), *this, std::move(slot))->start();
    } else {
      beast::error_code ignored;
      s.close(ignored);
    }
    accept_next();
  });
}

void LoopbackServer::stop() {
  std::lock_guard lk(server_mu_);
  if (acceptor_) {
    beast::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  if (accept_pause_) {
    accept_pause_->cancel();
    accept_pause_.reset();
  }
}

void LoopbackServer::drain() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (inflight_ > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LoopbackServer::release_slot() {
  std::lock_guard lk(conn_mu_);
  --open_;
}

void LoopbackServer::mark_untrusted(const std::shared_ptr<HttpSession>& s) {
  std::shared_ptr<HttpSession> evicted;
  {
    std::lock_guard lk(conn_mu_);
    if (s->untrusted_at) return;
    if (untrusted_.size() >= kMaxUntrusted) evicted = take_oldest_untrusted();
    s->untrusted_at = untrusted_.insert(untrusted_.end(), s);
  }
  if (evicted) evicted->evict();
}

void LoopbackServer::mark_trusted(HttpSession& s) {
  std::lock_guard lk(conn_mu_);
  if (s.untrusted_at) {
    untrusted_.erase(*s.untrusted_at);
    s.untrusted_at.reset();
  }
}

// A session already being destroyed is passed over: its destructor takes its own entry out.
std::shared_ptr<HttpSession> LoopbackServer::take_oldest_untrusted() {
  for (auto it = untrusted_.begin(); it != untrusted_.end(); ++it) {
    if (auto oldest = it->lock()) {
      oldest->untrusted_at.reset();
      untrusted_.erase(it);
      return oldest;
    }
  }
  return nullptr;
}

// A place for a new connection, making one by ending the oldest untrusted connection when all
// are taken; nullptr when every open connection carries the token.
std::unique_ptr<ConnectionSlot> LoopbackServer::take_slot() {
  std::shared_ptr<HttpSession> evicted;
  std::unique_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lk(conn_mu_);
    if (open_ >= kMaxOpen) evicted = take_oldest_untrusted();
    if (open_ < kMaxOpen || evicted) {
      ++open_;
      slot = std::make_unique<ConnectionSlot>(*this);
    }
  }
  if (evicted) evicted->evict();
  return slot;
}

ConnectionSlot::~ConnectionSlot() { server_.release_slot(); }

HttpSession::HttpSession(tcp::socket socket, LoopbackServer& server, std::unique_ptr<ConnectionSlot> slot)
    : stream_(std::move(socket)), server_(server), slot_(std::move(slot)), body_hold_(server.body_budget()) {}

HttpSession::~HttpSession() { server_.mark_trusted(*this); }

// A new connection's first head must be in within kHeadDeadline of its opening; a kept connection
// idles at most kIdleTimeout, and each later head is in within kHeadDeadline of its first byte.
void HttpSession::wait_request() {
  server_.mark_untrusted(shared_from_this());
  if (first_) {
    first_ = false;
    stream_.expires_after(kHeadDeadline);
    return read_head();
  }
  stream_.expires_after(kHeadDeadline);
  if (buf_.size() > 0) return read_head();  // the next request arrived with the last one
  stream_.expires_after(kIdleTimeout);
  stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->buf_.commit(n);
    if (ec) return;
    self->stream_.expires_after(kHeadDeadline);
    self->read_head();
  });
}

void HttpSession::read_head() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The body's limit depends on the route, known once the head is in (on_head sets it).
  parser_->body_limit(boost::none);
  http::async_read_header(stream_, buf_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void HttpSession::on_head(beast::error_code ec) {
  if (ec) return;  // closed, too slow, or not HTTP: the connection ends
  Admission a = server_.admit(parser_->get());
  if (a.refusal) return refuse(std::move(*a.refusal));
  if (a.trusted) server_.mark_trusted(*this);
  if (auto len = parser_->content_length(); len && *len > a.body_limit) {
    Response res{http::status::payload_too_large, parser_->get().version()};
    res.keep_alive(false);
    res.prepare_payload();
    return refuse(std::move(res));
  }
  if (parser_->is_done()) return dispatch_request();
  if (a.body_limit == 0) {
    Response res{http::status::payload_too_large, parser_->get().version()};
    res.keep_alive(false);
    res.prepare_payload();
    return refuse(std::move(res));
  }
  // An announced body is charged at once, before a byte of it is read; a chunked one as it comes.
  if (auto len = parser_->content_length(); len && !body_hold_.grow(*len)) return refuse_busy();
  parser_->body_limit(a.body_limit);
  // Each read takes what the buffer has room for: room for 64 KiB at a time instead of the few
  // KiB a head left makes a large body a few hundred reads, not tens of thousands.
  buf_.reserve(kBodyReadBytes);
  body_start_ = std::chrono::steady_clock::now();
  body_bytes_ = 0;
  read_body();
}

void HttpSession::read_body() {
  stream_.expires_after(kBodyStall);
  http::async_read_some(stream_, buf_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_body(ec, n); });
}

void HttpSession::on_body(beast::error_code ec, std::size_t n) {
  if (ec == http::error::body_limit) {
    Response res{http::status::payload_too_large, parser_->get().version()};
    res.keep_alive(false);
    res.prepare_payload();
    return refuse(std::move(res));
  }
  if (ec) return;
  if (!parser_->content_length() && !body_hold_.grow(n)) return refuse_busy();
  if (parser_->is_done()) return dispatch_request();
  body_bytes_ += n;
  // A body that trickles in holds its buffer and its connection: it must keep a minimum pace.
  auto elapsed = std::chrono::steady_clock::now() - body_start_;
  if (elapsed > kBodyGrace) {
    double secs = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(body_bytes_) < secs * static_cast<double>(kMinBodyRate)) return;
  }
  read_body();
}

void HttpSession::dispatch_request() {
  stream_.expires_never();
  server_.begin_request();
  server_.handle(shared_from_this(), parser_->release());
}

void HttpSession::refuse(Response res) {
  server_.begin_request();
  write(std::move(res));
}

// The body budget is spent: the body is not read, and the connection ends after the answer.
void HttpSession::refuse_busy() {
  body_hold_.release();
  Response res{http::status::service_unavailable, parser_->get().version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::retry_after, "1");
  res.keep_alive(false);
  res.body() = to_compact(error_answer(kBodyBudgetSpent));
  res.prepare_payload();
  refuse(std::move(res));
}

// The answer is written (or the connection moves to a channel): the request's body is gone.
void HttpSession::done() {
  body_hold_.release();
  server_.end_request();
}

void HttpSession::write(Response res) {
  auto sp = std::make_shared<Response>(std::move(res));
  stream_.expires_after(kWriteDeadline);
  http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
    self->done();
    if (ec || !sp->keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    self->wait_request();
  });
}

void HttpSession::upgrade(Request req, std::string id) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), req = std::move(req), id = std::move(id)]() mutable {
    self->stream_.expires_never();
    self->done();
    auto ws = std::make_shared<WsSession>(self->stream_.release_socket(), self->server_, std::move(id),
                                          std::move(self->slot_));
    ws->accept(std::move(req));
  });
}

void WsSession::accept(Request req) {
  // Pings find a page end that went away without closing; the page never sends messages.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(kWsMessageLimit);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
}

void WsSession::on_accept(beast::error_code ec) {
  if (ec) return;
  std::weak_ptr<WsSession> weak = shared_from_this();
  server_.channels().connect(id_, [weak](const std::string& text) {
    auto self = weak.lock();
    return self && self->enqueue(text);
  });
  read();
}

bool WsSession::enqueue(const std::string& text) {
  if (closed_) return false;
  asio::post(ws_.get_executor(), [self = shared_from_this(), text] {
    self->out_.push_back(text);
    if (!self->writing_) self->write_next();
  });
  return true;
}

void WsSession::write_next() {
  if (out_.empty() || closed_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->out_.pop_front();
    if (ec) {
      self->closed_ = true;
      self->server_.channels().drop(self->id_);
      return;
    }
    self->write_next();
  });
}

void WsSession::read() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->closed_ = true;
      self->server_.channels().drop(self->id_);
      return;
    }
    self->buf_.consume(self->buf_.size());
    self->read();
  });
}

}  // namespace orvik::shell::headless
