#include "shell/headless/headless.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"

namespace orvik::shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Limits of the loopback server. Anyone on the machine can connect, so nothing a caller without
// the token sends may hold memory, descriptors or time for long.
constexpr auto kHeadDeadline = std::chrono::seconds(10);   // a request head arrives in full
constexpr auto kIdleTimeout = std::chrono::seconds(10);    // between requests on a kept connection
constexpr auto kWriteDeadline = std::chrono::seconds(60);  // an answer is taken in
constexpr auto kBodyStall = std::chrono::seconds(5);       // no byte of a body for this long ends it
constexpr auto kBodyGrace = std::chrono::seconds(5);       // before the rate is held to
constexpr std::uint64_t kMinBodyRate = 32u * 1024;         // bytes per second, on average
constexpr std::size_t kHeaderLimit = 16u * 1024;
constexpr std::uint64_t kCommandBodyLimit = 64u * 1024 * 1024;
constexpr std::uint64_t kTestBodyLimit = 1u * 1024 * 1024;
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

std::string make_token() {
  unsigned char b[24];
  if (!random_bytes(b, sizeof b)) panic("no random source for the headless token");
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t.push_back(hex[c >> 4]);
    t.push_back(hex[c & 15]);
  }
  return t;
}

bool equal_const_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string percent_decode(std::string_view s) {
  auto hv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hv(s[i + 1]) >= 0 && hv(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hv(s[i + 1]) * 16 + hv(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

class HeadlessShell;
class HttpSession;

// One open connection's place under the cap; given back when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(HeadlessShell& shell) : shell_(shell) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  HeadlessShell& shell_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, HeadlessShell& shell, std::string id, std::unique_ptr<ConnectionSlot> slot)
      : ws_(std::move(socket)), shell_(shell), id_(std::move(id)), slot_(std::move(slot)) {}
  void accept(Request req);
  bool enqueue(const std::string& text);

 private:
  void on_accept(beast::error_code ec);
  void read();
  void write_next();

  websocket::stream<beast::tcp_stream> ws_;
  HeadlessShell& shell_;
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
  bool grow(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() / kBodyCharge || !budget_.take(n * kBodyCharge)) return false;
    held_ += n * kBodyCharge;
    return true;
  }
  void release() {
    budget_.give(held_);
    held_ = 0;
  }

 private:
  BodyBudget& budget_;
  std::uint64_t held_ = 0;
};

// What the head of a request earns it: a refusal (sent at once, the body never read), or the
// largest body it may bring and whether it carried the token.
struct Admission {
  std::optional<Response> refusal;
  std::uint64_t body_limit = 0;
  bool trusted = false;
};

using UntrustedList = std::list<std::weak_ptr<HttpSession>>;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, HeadlessShell& shell, std::unique_ptr<ConnectionSlot> slot);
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

  // Kept by the shell under its connection lock.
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
  void write(Response res) {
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

  beast::tcp_stream stream_;
  HeadlessShell& shell_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point body_start_;
  std::uint64_t body_bytes_ = 0;
  BodyHold body_hold_;  // the current request's share of the body budget, until its answer is out
  bool first_ = true;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(const AppContext& ctx, HeadlessOptions opts)
      : ctx_(ctx), opts_(opts), bridge_(*this, ctx), token_(make_token()) {
    // A person at a browser answers the page's dialogs in the page; tests script them.
    bridge_.set_dialogs_in_page(!opts.test_hooks);
  }

  ~HeadlessShell() override { stop_server(); }

  std::string_view backend() const override { return "headless"; }

  // ---- main thread ----
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  // Runs fn on the main thread and waits for it (in place when already there).
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    return run_on_main(*this, std::move(fn));
  }

  Channel channel(std::string_view id) override { return bridge_.channels().channel(id); }

  // ---- dialogs: answered from the scripted queue ----
  std::optional<Json> next_answer(std::string_view kind, Json shown) {
    std::optional<Json> a;
    {
      std::lock_guard lk(mu_);
      if (!dialog_answers_.empty()) {
        a = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
      }
    }
    shown["kind"] = "dialog";
    shown["dialog"] = std::string(kind);
    if (a && a->value("kind", std::string()) != kind) {
      shown["mismatch"] = *a;
      a.reset();
    }
    shown["answer"] = a ? *a : Json();
    record(std::move(shown));
    return a;
  }

  void message_dialog(MessageDialog d, std::function<void(MessageAnswer)> done) override {
    Json shown{{"title", d.title}, {"message", d.message}, {"level", d.kind == MessageKind::Warning ? "warning" : d.kind == MessageKind::Error ? "error" : "info"}, {"buttons", d.buttons}};
    auto a = next_answer("message", std::move(shown));
    MessageAnswer r;
    if (a) {
      // "ok" and "cancel" press the first and the second button; any other text presses the first
      // button with that label.
      std::string b = a->value("button", std::string());
      if (d.buttons.empty()) d.buttons.push_back("OK");
      if (b == "ok") r.button = 0;
      else if (b == "cancel" && d.buttons.size() > 1) r.button = 1;
      else if (b != "cancel")
        for (std::size_t i = 0; i < d.buttons.size() && !r.button; ++i)
          if (d.buttons[i] == b) r.button = i;
      if (r.button) r.label = d.buttons[*r.button];
    }
    Runtime::get().spawn([done = std::move(done), r] { done(r); });
  }

  void open_dialog(OpenDialog d, std::function<void(OpenAnswer)> done) override {
    Json shown{{"title", d.title}, {"multiple", d.multiple}, {"directory", d.directory}};
    auto a = next_answer("open", std::move(shown));
    OpenAnswer r;
    if (a && a->contains("paths") && (*a)["paths"].is_array()) {
      std::vector<std::string> paths;
      for (const auto& p : (*a)["paths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
      r = std::move(paths);
    }
    Runtime::get().spawn([done = std::move(done), r] { done(r); });
  }

  void save_dialog(SaveDialog d, std::function<void(SaveAnswer)> done) override {
    Json filters = Json::array();
    for (const auto& f : d.filters) filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
    Json shown{{"title", d.title}, {"defaultPath", d.default_path ? Json(*d.default_path) : Json()},
               {"filters", std::move(filters)}};
    auto a = next_answer("save", std::move(shown));
    SaveAnswer r;
    if (a && a->contains("path") && (*a)["path"].is_string()) r = (*a)["path"].get<std::string>();
    // {"kind":"save","default":true}: Save pressed on the path the dialog offered.
    else if (a && (*a).value("default", Json()) == Json(true) && d.default_path) r = *d.default_path;
    Runtime::get().spawn([done = std::move(done), r] { done(r); });
  }

  // ---- window ----
  bool has_window(std::string_view label) const override { return label == kMainWindow; }
  Status window_action(std::string_view label, const char* action, std::function<void()> change) {
    if (label != kMainWindow) return fail(fmt::format("window {} not found", label));
    on_main([&] { change(); });
    record({{"kind", "window"}, {"action", action}});
    return {};
  }
  Status show_window(std::string_view label) override {
    return window_action(label, "show", [this] { visible_ = true; });
  }
  Status hide_window(std::string_view label) override {
    return window_action(label, "hide", [this] { visible_ = false; });
  }
  Status unminimize_window(std::string_view label) override {
    return window_action(label, "unminimize", [this] { minimized_ = false; });
  }
  Status focus_window(std::string_view label) override {
    return window_action(label, "focus", [this] { focused_ = true; });
  }
  bool window_visible(std::string_view label) const override { return label == kMainWindow && visible_; }

  Status request_attention(Attention kind, std::string_view label) override {
    if (label != kMainWindow) return fail(fmt::format("window {} not found", label));
    record({{"kind", "attention"}, {"window", std::string(label)}, {"critical", kind == Attention::Critical}});
    return {};
  }
  void set_progress(ProgressState state, std::optional<int> percent, std::function<void(Status)> done) override {
    const char* s = state == ProgressState::None ? "none" : state == ProgressState::Normal ? "normal" : "indeterminate";
    record({{"kind", "progress"}, {"state", s}, {"percent", percent ? Json(*percent) : Json()}});
    answer_desktop_call(std::move(done));
  }
  void notify(std::string title, std::string body, std::function<void(Status)> done) override {
    record({{"kind", "notification"}, {"title", title}, {"body", body}});
    answer_desktop_call(std::move(done));
  }
  void reveal(std::filesystem::path path, std::function<void(Status)> done) override {
    record({{"kind", "reveal"}, {"path", path.string()}});
    answer_desktop_call(std::move(done));
  }
  Status open_url(std::string_view url) override {
    if (!openable_url(url)) return fail(fmt::format("Not allowed to open url {}", url));
    record({{"kind", "open-url"}, {"url", std::string(url)}});
    return {};
  }
  void toggle_devtools(std::string_view label) override {
    // Flipped and logged together on the main thread, so the log keeps the order of the toggles.
    on_main([this, window = std::string(label)] {
      bool open = devtools_ = !devtools_;
      record({{"kind", "devtools"}, {"window", window}, {"open", open}});
      return open;
    });
  }
  Status set_zoom(double factor, std::string_view) override {
    record({{"kind", "zoom"}, {"value", factor}});
    return {};
  }

  Status create_tray(std::string tooltip, std::vector<TrayItem> items) override {
    Json its = Json::array();
    for (const auto& i : items) its.push_back({{"id", i.id}, {"text", i.text}});
    tray_created_ = true;
    record({{"kind", "tray"}, {"tooltip", tooltip}, {"items", its}});
    return {};
  }
  bool tray_present() const override { return tray_created_ && tray_host_; }

  void exit(int code) override {
    {
      std::lock_guard lk(mu_);
      if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_one();
  }

  int run(Hooks hooks) override {
    hooks_ = std::move(hooks);
    bridge_.set_commands(hooks_.commands);
    main_id_ = std::this_thread::get_id();
    if (auto s = start_server(); !s) {
      std::fprintf(stderr, "orvik: %s\n", s.error().c_str());
      return 1;
    }
    watch_signals();
    if (hooks_.setup) {
      auto s = hooks_.setup();
      if (!s) {
        try {
          panic(fmt::format("error while running the setup hook: {}", s.error()));
        } catch (...) {
          log_current_exception();
        }
        return 101;
      }
    }
    std::printf("Orvik is running at http://127.0.0.1:%u/#token=%s\n", static_cast<unsigned>(port_), token_.c_str());
    std::fflush(stdout);
    int code = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || exit_code_; });
        if (queue_.empty() && exit_code_) {
          code = *exit_code_;
          break;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto err = catch_panic(fn)) {
        // A fault on the main thread ends the application.
        return 101;
      }
    }
    record({{"kind", "exit"}, {"code", code}});
    if (hooks_.exiting) catch_panic([&] { hooks_.exiting(code); });
    drain();
    stop_server();
    return code;
  }

  // ---- test hooks and server plumbing ----
  // A desktop call answers at once, or after the delay a test set (on a timer: no thread waits).
  void answer_desktop_call(std::function<void(Status)> done) {
    auto delay = std::chrono::milliseconds(desktop_delay_ms_.load());
    if (delay.count() <= 0) {
      done(Status{});
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(Runtime::get().io(), delay);
    timer->async_wait([timer, done = std::move(done)](beast::error_code) { done(Status{}); });
  }

  void record(Json entry) {
    std::lock_guard lk(log_mu_);
    log_.push_back(std::move(entry));
  }

  // The checks on a request's head: Host, Origin, method, token, and the body it may bring.
  Admission admit(const http::request_parser<http::string_body>::value_type& head) const;
  // A request that passed admit() and arrived whole.
  void handle(std::shared_ptr<HttpSession> session, Request req);

  // ---- connection caps (any thread) ----
  void release_slot() {
    std::lock_guard lk(conn_mu_);
    --open_;
  }
  // The session waits for a head or serves a request without the token: it may give way.
  void mark_untrusted(const std::shared_ptr<HttpSession>& s) {
    std::shared_ptr<HttpSession> evicted;
    {
      std::lock_guard lk(conn_mu_);
      if (s->untrusted_at) return;
      if (untrusted_.size() >= kMaxUntrusted) evicted = take_oldest_untrusted();
      s->untrusted_at = untrusted_.insert(untrusted_.end(), s);
    }
    if (evicted) evicted->evict();
  }
  void mark_trusted(HttpSession& s) {
    std::lock_guard lk(conn_mu_);
    if (s.untrusted_at) {
      untrusted_.erase(*s.untrusted_at);
      s.untrusted_at.reset();
    }
  }

  // Requests read and not yet answered; drained (briefly) before the process ends.
  void begin_request() { ++inflight_; }
  void end_request() { --inflight_; }
  void drain() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (inflight_ > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  Bridge& bridge() { return bridge_; }
  BodyBudget& body_budget() { return body_budget_; }

 private:
  Response make_response(const Request& req, http::status status, std::string content_type, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "Orvik");
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }
  Response json_response(const Request& req, http::status status, const Json& j) {
    return make_response(req, status, "application/json", to_compact(j));
  }

  bool host_ok(const Request& req) const {
    std::string host(req[http::field::host]);
    return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
  }
  bool origin_ok(const Request& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    std::string o(it->value());
    return o == fmt::format("http://127.0.0.1:{}", port_) || o == fmt::format("http://localhost:{}", port_);
  }
  bool token_ok(const Request& req) const {
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    if (!auth.starts_with(bearer)) return false;
    return equal_const_time(auth.substr(bearer.size()), token_);
  }

  Status start_server();
  void stop_server() {
    std::lock_guard lk(server_mu_);
    if (acceptor_) {
      beast::error_code ec;
      acceptor_->close(ec);
      acceptor_.reset();
    }
    if (signals_) {
      beast::error_code ec;
      signals_->cancel(ec);
      signals_.reset();
    }
    if (accept_pause_) {
      accept_pause_->cancel();
      accept_pause_.reset();
    }
  }
  void accept_next();
  void watch_signals();
  void test_event(const Json& ev);

  const AppContext& ctx_;
  HeadlessOptions opts_;
  BodyBudget body_budget_{kBodyBudget};  // before every session, so it outlives them all
  Bridge bridge_;
  std::string token_;
  std::uint16_t port_ = 0;
  Hooks hooks_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::thread::id main_id_;
  std::deque<Json> dialog_answers_;

  std::mutex log_mu_;
  Json log_ = Json::array();

  std::atomic<bool> visible_{true}, minimized_{false}, focused_{true}, devtools_{false};
  std::atomic<bool> tray_created_{false}, tray_host_{true};
  std::atomic<long> desktop_delay_ms_{0};

  // Under conn_mu_.
  // A session already being destroyed is passed over: its destructor takes its own entry out.
  std::shared_ptr<HttpSession> take_oldest_untrusted() {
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
  std::unique_ptr<ConnectionSlot> take_slot() {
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

  std::atomic<int> inflight_{0};
  std::mutex conn_mu_;
  std::size_t open_ = 0;
  UntrustedList untrusted_;
  std::mutex server_mu_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_pause_;
  std::unique_ptr<asio::signal_set> signals_;
};

Status HeadlessShell::start_server() {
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
  if (opts_.port == 0 && opts_.preferred_port != 0) {
    try {
      acc = listen_on(opts_.preferred_port);
    } catch (const std::exception&) {
      acc.reset();  // taken since: any free port does
    }
  }
  try {
    if (!acc) acc = listen_on(opts_.port);
    port_ = acc->local_endpoint().port();
    std::lock_guard lk(server_mu_);
    acceptor_ = std::move(acc);
  } catch (const std::exception& e) {
    return fail(fmt::format("could not listen on 127.0.0.1:{}: {}", opts_.port, e.what()));
  }
  if (opts_.listening) opts_.listening(port_);
  accept_next();
  return {};
}

void HeadlessShell::accept_next() {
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

void HeadlessShell::watch_signals() {
  std::lock_guard lk(server_mu_);
  signals_ = std::make_unique<asio::signal_set>(Runtime::get().io(), SIGTERM, SIGINT, SIGHUP);
  std::function<void()> wait;
  auto* sig = signals_.get();
  struct Loop {
    static void arm(HeadlessShell* self, asio::signal_set* s) {
      s->async_wait([self, s](beast::error_code ec, int) {
        if (ec) return;
        // Nobody may be there to answer a quit question: the engine is asked to stop (its
        // runs stay resumable) and the application ends.
        self->post([self] {
          if (self->hooks_.terminate_signal) self->hooks_.terminate_signal();
          else if (self->hooks_.exit_requested) self->hooks_.exit_requested();
          else self->exit(0);
        });
        arm(self, s);
      });
    }
  };
  Loop::arm(this, sig);
}

void HeadlessShell::test_event(const Json& ev) {
  std::string kind = ev.value("kind", std::string());
  if (kind == "tray") {
    std::string id = ev.value("id", std::string());
    post([this, id] {
      if (hooks_.tray_item) hooks_.tray_item(id);
    });
  } else if (kind == "close-requested") {
    post([this] {
      if (hooks_.close_requested) hooks_.close_requested();
    });
  } else if (kind == "exit-requested") {
    post([this] {
      if (hooks_.exit_requested) hooks_.exit_requested();
      else exit(0);
    });
  } else if (kind == "drop") {
    std::vector<std::string> paths;
    if (ev.contains("paths") && ev["paths"].is_array())
      for (const auto& p : ev["paths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    bridge_.emit("drag-enter", Json{{"paths", paths}, {"position", {{"x", 0}, {"y", 0}}}});
    bridge_.emit("drag-drop", Json{{"paths", paths}, {"position", {{"x", 0}, {"y", 0}}}});
    post([this, paths] {
      if (hooks_.file_drop) hooks_.file_drop(paths);
    });
  } else if (kind == "second-instance") {
    std::vector<std::string> args;
    if (ev.contains("args") && ev["args"].is_array())
      for (const auto& a : ev["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
    std::string cwd = ev.value("cwd", std::string());
    post([this, args, cwd] {
      if (hooks_.second_instance) hooks_.second_instance(args, cwd);
    });
  } else if (kind == "tray-host") {
    tray_host_ = ev.value("present", true);
  } else if (kind == "desktop-delay") {
    desktop_delay_ms_ = std::clamp<long>(ev.value("ms", 0L), 0, 60'000);
  }
}

Admission HeadlessShell::admit(const http::request_parser<http::string_body>::value_type& req) const {
  auto refuse = [&](http::status st, const char* text) {
    Response res{st, req.version()};
    res.set(http::field::server, "Orvik");
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The body (if any) is never read, so the connection cannot carry another request.
    res.keep_alive(false);
    res.body() = text;
    res.prepare_payload();
    return Admission{std::move(res), 0, false};
  };
  if (!host_ok(req) || !origin_ok(req)) return refuse(http::status::forbidden, "forbidden");
  std::string target(req.target());
  std::string path = target.substr(0, target.find_first_of("?#"));
  Admission ok;
  if (path.starts_with("/channel/")) {
    auto tok = query_param(target, "token");
    if (!tok || !equal_const_time(*tok, token_)) return refuse(http::status::unauthorized, "unauthorized");
    if (!valid_channel_id(percent_decode(path.substr(9))) || !websocket::is_upgrade(req))
      return refuse(http::status::bad_request, "bad channel request");
    ok.trusted = true;
  } else if (path.starts_with("/ipc/")) {
    if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed, "POST only");
    if (!token_ok(req)) return refuse(http::status::unauthorized, "unauthorized");
    ok.trusted = true;
    ok.body_limit = kCommandBodyLimit;
  } else if (path.starts_with("/test/") && opts_.test_hooks) {
    if (!token_ok(req)) return refuse(http::status::unauthorized, "unauthorized");
    ok.trusted = true;
    ok.body_limit = kTestBodyLimit;
  }
  if (!ok.trusted && req.method() != http::verb::get && req.method() != http::verb::head)
    return refuse(http::status::method_not_allowed, "GET only");
  return ok;
}

void HeadlessShell::handle(std::shared_ptr<HttpSession> session, Request req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find_first_of("?#"));

  if (path.starts_with("/channel/")) {
    session->upgrade(std::move(req), percent_decode(path.substr(9)));
    return;
  }

  if (path.starts_with("/ipc/")) {
    std::string name = percent_decode(path.substr(5));
    Json args = Json::object();
    if (!req.body().empty()) {
      auto parsed = parse_lenient_checked(req.body());
      if (!parsed) {
        std::string why = parsed.error() == kJsonTooDeep ? std::string(kJsonTooDeep) : "the body must be a JSON object";
        session->reply(json_response(req, http::status::bad_request, error_answer(std::move(why))));
        return;
      }
      args = std::move(*parsed);
    }
    if (name.empty()) {
      session->reply(json_response(req, http::status::bad_request, error_answer("the body must be a JSON object")));
      return;
    }
    auto version = req.version();
    bool keep = req.keep_alive();
    // Commands are dispatched on the main thread, as in the window.
    post([this, session, name, args = std::move(args), version, keep]() mutable {
      bridge_.call(kMainWindow, name, std::move(args), [this, session, version, keep](Json answer) {
        Response res{http::status::ok, version};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(keep);
        res.body() = to_compact(answer);
        res.prepare_payload();
        session->reply(std::move(res));
      });
    });
    return;
  }

  if (path.starts_with("/test/") && opts_.test_hooks) {
    if (path == "/test/log" && req.method() == http::verb::get) {
      Json copy;
      {
        std::lock_guard lk(log_mu_);
        copy = log_;
      }
      session->reply(json_response(req, http::status::ok, copy));
      return;
    } else if (path == "/test/dialogs" && req.method() == http::verb::post) {
      Json j = parse_lenient(req.body()).value_or(Json());
      if (!j.is_array()) {
        session->reply(json_response(req, http::status::bad_request, error_answer("expected an array")));
        return;
      }
      {
        std::lock_guard lk(mu_);
        for (auto& a : j) dialog_answers_.push_back(a);
      }
      session->reply(json_response(req, http::status::ok, ok_answer(Json())));
      return;
    } else if (path == "/test/event" && req.method() == http::verb::post) {
      Json j = parse_lenient(req.body()).value_or(Json());
      if (!j.is_object()) {
        session->reply(json_response(req, http::status::bad_request, error_answer("expected an object")));
        return;
      }
      test_event(j);
      session->reply(json_response(req, http::status::ok, ok_answer(Json())));
      return;
    }
  }

  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    session->reply(make_response(req, http::status::method_not_allowed, "text/plain", "GET only"));
    return;
  }
  AssetResponse a = serve_asset(ctx_.assets, ctx_.config.csp, target, req[http::field::accept_encoding]);
  Response res = make_response(req, a.status == 200 ? http::status::ok : http::status::internal_server_error,
                               a.content_type, std::move(a.body));
  if (a.policy) res.set("Content-Security-Policy", *a.policy);
  // Every file under /assets/ is named by its content, so it never changes under its address: the
  // browser may keep it (and the code it compiled from it) for good. The page itself stays unkept.
  if (a.status == 200 && a.resolved.starts_with("/assets/"))
    res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  res.set(http::field::vary, "Accept-Encoding");
  if (a.brotli) res.set(http::field::content_encoding, "br");
  if (req.method() == http::verb::head) {
    auto len = res.body().size();
    res.body().clear();
    res.content_length(len);
  }
  session->reply(std::move(res));
}

ConnectionSlot::~ConnectionSlot() { shell_.release_slot(); }

HttpSession::HttpSession(tcp::socket socket, HeadlessShell& shell, std::unique_ptr<ConnectionSlot> slot)
    : stream_(std::move(socket)), shell_(shell), slot_(std::move(slot)), body_hold_(shell.body_budget()) {}

HttpSession::~HttpSession() { shell_.mark_trusted(*this); }

// A new connection's first head must be in within kHeadDeadline of its opening; a kept connection
// idles at most kIdleTimeout, and each later head is in within kHeadDeadline of its first byte.
void HttpSession::wait_request() {
  shell_.mark_untrusted(shared_from_this());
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
  Admission a = shell_.admit(parser_->get());
  if (a.refusal) return refuse(std::move(*a.refusal));
  if (a.trusted) shell_.mark_trusted(*this);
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
  shell_.begin_request();
  shell_.handle(shared_from_this(), parser_->release());
}

void HttpSession::refuse(Response res) {
  shell_.begin_request();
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
  shell_.end_request();
}

void HttpSession::upgrade(Request req, std::string id) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), req = std::move(req), id = std::move(id)]() mutable {
    self->stream_.expires_never();
    self->done();
    auto ws = std::make_shared<WsSession>(self->stream_.release_socket(), self->shell_, std::move(id),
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
  shell_.bridge().channels().connect(id_, [weak](const std::string& text) {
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
      self->shell_.bridge().channels().drop(self->id_);
      return;
    }
    self->write_next();
  });
}

void WsSession::read() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->closed_ = true;
      self->shell_.bridge().channels().drop(self->id_);
      return;
    }
    self->buf_.consume(self->buf_.size());
    self->read();
  });
}

}  // namespace

std::unique_ptr<Shell> make_headless_shell(const AppContext& ctx, HeadlessOptions options) {
  return std::make_unique<HeadlessShell>(ctx, options);
}

}  // namespace orvik::shell
