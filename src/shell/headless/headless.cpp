/*
 * Runs the application without a native window: a loopback HTTP server takes the page's requests
 * while the thread inside run() works through a queue of posted closures. A request's head passes
 * admit(); once it has arrived whole, handle() upgrades it to a channel, sends it to the bridge as
 * a command, answers a test hook or serves an asset. Window, tray and notification calls set flags
 * and add entries to an in-memory log, and dialogs take their answers from a scripted queue.
 * Nothing listens and no posted closure runs until run() is called.
 */
#include "shell/headless/headless.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/headless/server.hpp"
#include "shell/main_thread.hpp"

namespace orvik::shell {

namespace {

using namespace headless;

// The largest bodies a request may bring: a command's arguments, a test hook's script.
constexpr std::uint64_t kCommandBodyLimit = 64u * 1024 * 1024;
constexpr std::uint64_t kTestBodyLimit = 1u * 1024 * 1024;
// Command bodies past this size are read off the I/O threads.
constexpr std::size_t kInlineBodyBytes = 256u * 1024;

// The 24 random bytes become 48 lowercase hex digits, high half first, so the byte 0xA7 gives
// "a7". Hex needs no escaping in a URL fragment, a query or a header, and the token travels in all
// three. Without random bytes it panics, so no token is built from an unfilled buffer.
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

// Collects the differences of all byte pairs in d instead of stopping at the first, so the time
// taken does not tell how many leading characters matched. Only a different length returns early.
bool equal_const_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Decodes in a single pass: "a%2Fb" gives "a/b" and "%2541" gives "%41", not "A". A malformed
// escape such as "%4" or "%zz" is copied unchanged, and '+' stays a plus sign.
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

// The first parameter with the name wins. Names are compared as sent and only the value is
// decoded. A name without '=' gives an empty string, which callers can tell from nullopt for a
// missing one.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // When no '&' is left, amp is npos and substr takes the whole rest; the same holds for eq and
    // a pair without '='.
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}


// One object is used from the main thread, the I/O threads and the task threads at once, so shared
// state sits behind a mutex or in an atomic. Callbacks given to the server, the signal set and
// posted closures hold a bare this, so the shell must outlive them. The hooks run on the main
// thread, either in run() or through post().
class HeadlessShell final : public Shell {
 public:
  HeadlessShell(const AppContext& ctx, HeadlessOptions opts)
      : ctx_(ctx),
        opts_(opts),
        bridge_(*this, ctx),
        token_(make_token()),
        server_(bridge_.channels(), {[this](const Request& head) { return admit(head); },
                                     [this](std::shared_ptr<HttpSession> session, Request req) {
                                       handle(std::move(session), std::move(req));
                                     }}) {
    // A person at a browser answers the page's dialogs in the page; tests script them.
    bridge_.set_dialogs_in_page(!opts.test_hooks);
  }

  // The server is stopped here, before any member is destroyed, because its callbacks use them.
  // run() may have stopped it already, so stop_server() has to bear a second call.
  ~HeadlessShell() override { stop_server(); }

  std::string_view backend() const override { return "headless"; }

  // ---- main thread ----
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    // Notified after the lock is released, so the woken thread does not at once block on mu_. A
    // closure posted before run() begins waits in the queue.
    cv_.notify_one();
  }
  // Until run() sets main_id_ it names no thread, so this is false everywhere.
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  // Runs fn on the main thread and waits for it (in place when already there).
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    return run_on_main(*this, std::move(fn));
  }

  Channel channel(std::string_view id) override { return bridge_.channels().channel(id); }

  // ---- dialogs: answered from the scripted queue ----
  std::optional<Json> next_answer(std::string_view kind, Json shown) {
    // Each dialog uses up the front answer whatever its kind. If a "save" answer is in front when
    // an open dialog comes, it is logged as the mismatch and dropped, and the dialog gets nullopt,
    // as it does from an empty queue.
    std::optional<Json> a;
    {
      // Held only for the pop: record() takes log_mu_, and the two mutexes are not nested.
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

  // With buttons {"Save", "Discard"}, "cancel" gives index 1 and the label "Discard". With a
  // single button, "cancel" leaves r.button unset, as does a text that matches no label or a
  // missing answer.
  void message_dialog(MessageDialog d, std::function<void(MessageAnswer)> done) override {
    Json shown{{"title", d.title}, {"message", d.message}, {"level", d.kind == MessageKind::Warning ? "warning" : d.kind == MessageKind::Error ? "error" : "info"}, {"buttons", d.buttons}};
    auto a = next_answer("message", std::move(shown));
    MessageAnswer r;
    if (a) {
      // "ok" and "cancel" press the first and the second button; any other text presses the first
      // button with that label.
      std::string b = a->value("button", std::string());
      // Gives "ok" a label to read at index 0. The log entry was built earlier, so it still shows
      // the empty list.
      if (d.buttons.empty()) d.buttons.push_back("OK");
      if (b == "ok") r.button = 0;
      else if (b == "cancel" && d.buttons.size() > 1) r.button = 1;
      else if (b != "cancel")
        for (std::size_t i = 0; i < d.buttons.size() && !r.button; ++i)
          if (d.buttons[i] == b) r.button = i;
      if (r.button) r.label = d.buttons[*r.button];
    }
    // The answer is already known, but done is handed to the runtime rather than called inside the
    // dialog call.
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
      // An empty "paths" array still assigns r, while a missing answer or a "paths" that is no
      // array leaves it as constructed.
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
    // An explicit path wins over "default": with both given, the path is used. "default" has no
    // effect when the dialog offered no path.
    if (a && a->contains("path") && (*a)["path"].is_string()) r = (*a)["path"].get<std::string>();
    // {"kind":"save","default":true}: Save pressed on the path the dialog offered.
    else if (a && (*a).value("default", Json()) == Json(true) && d.default_path) r = *d.default_path;
    Runtime::get().spawn([done = std::move(done), r] { done(r); });
  }

  // ---- window ----
  bool has_window(std::string_view label) const override { return label == kMainWindow; }
  // An unknown label fails before anything changes or is logged. For the main window the call
  // waits until the main thread has made the change, so the flag is set before the entry is
  // written and the caller goes on.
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
    // A missing percent is logged as null, so the entry has the same keys each time.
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
  // Nothing is opened; an accepted address is only logged. A refused one leaves no entry.
  Status open_url(std::string_view url) override {
    if (!openable_url(url)) return fail(fmt::format("Not allowed to open url {}", url));
    record({{"kind", "open-url"}, {"url", std::string(url)}});
    return {};
  }
  void toggle_devtools(std::string_view label) override {
    // Flipped and logged together on the main thread, so the log keeps the order of the toggles.
    on_main([this, window = std::string(label)] {
      // The read and the write of devtools_ are two separate atomic steps. No toggle is lost
      // between them because toggles run one at a time on the main thread.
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
  // Needs both a created tray and a host to show it. The "tray-host" test event changes the
  // second, so the tray can vanish and come back without another create_tray().
  bool tray_present() const override { return tray_created_ && tray_host_; }

  void exit(int code) override {
    {
      std::lock_guard lk(mu_);
      // The first code stays: exit(3) followed by exit(0) ends with 3.
      if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_one();
  }

  // Returns 1 when the server cannot start, 101 when setup fails or a posted closure panics, and
  // otherwise the first code given to exit(). The early returns skip the exit entry, the exiting
  // hook and the drain; the destructor then stops the server.
  int run(Hooks hooks) override {
    hooks_ = std::move(hooks);
    // The commands and main_id_ are set before start(), since requests can come in as soon as the
    // server listens.
    bridge_.set_commands(hooks_.commands);
    main_id_ = std::this_thread::get_id();
    if (auto port = server_.start(opts_.port, opts_.preferred_port); !port) {
      std::fprintf(stderr, "orvik: %s\n", port.error().c_str());
      return 1;
    } else {
      // The port start() reported, not the one asked for, because the Host and Origin checks
      // compare against it.
      port_ = *port;
      if (opts_.listening) opts_.listening(port_);
    }
    watch_signals();
    if (hooks_.setup) {
      auto s = hooks_.setup();
      if (!s) {
        try {
          // Thrown only to be caught just below, as log_current_exception() needs an exception
          // being handled.
          panic(fmt::format("error while running the setup hook: {}", s.error()));
        } catch (...) {
          log_current_exception();
        }
        return 101;
      }
    }
    // Browsers do not send the part after '#', so the token stays out of the request for the page
    // while the page's own script can read it.
    std::printf("Orvik is running at http://127.0.0.1:%u/#token=%s\n", static_cast<unsigned>(port_), token_.c_str());
    // Output to a pipe is usually buffered in blocks; without the flush a parent process waiting
    // for this line might not see it.
    std::fflush(stdout);
    int code = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        // The condition is tested before sleeping, so closures and exit codes that came before the
        // loop are not missed.
        cv_.wait(lk, [&] { return !queue_.empty() || exit_code_; });
        // Exit waits for an empty queue: with three closures queued and a code set, the three run
        // first, along with any they post meanwhile.
        if (queue_.empty() && exit_code_) {
          code = *exit_code_;
          break;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with mu_ released, because fn may call post() or exit(), which lock it again.
      if (auto err = catch_panic(fn)) {
        // A fault on the main thread ends the application.
        return 101;
      }
    }
    record({{"kind", "exit"}, {"code", code}});
    // A panic in the exiting hook is caught, so the server is still drained and stopped and the
    // code stays the same. The queue is no longer served here, so the hook must not wait for a
    // posted closure.
    if (hooks_.exiting) catch_panic([&] { hooks_.exiting(code); });
    server_.drain();
    stop_server();
    return code;
  }

  // ---- desktop calls, the log, the requests ----
  // A desktop call answers at once, or after the delay a test set (on a timer: no thread waits).
  void answer_desktop_call(std::function<void(Status)> done) {
    auto delay = std::chrono::milliseconds(desktop_delay_ms_.load());
    if (delay.count() <= 0) {
      done(Status{});
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(Runtime::get().io(), delay);
    // The handler owns its timer; without that share the timer would be destroyed on return and
    // the wait cancelled. The error code is ignored, so done is called either way.
    timer->async_wait([timer, done = std::move(done)](beast::error_code) { done(Status{}); });
  }

  void record(Json entry) {
    std::lock_guard lk(log_mu_);
    log_.push_back(std::move(entry));
  }

  // The checks on a request's head: Host, Origin, method, token, and the body it may bring.
  Admission admit(const Request& head) const;
  // A request that passed admit() and arrived whole.
  void handle(std::shared_ptr<HttpSession> session, Request req);
  // A command call's body read and the command dispatched; its answer goes back through the session.
  void call_command(std::shared_ptr<HttpSession> session, std::string name, const Request& req);

 private:
  Response make_response(const Request& req, http::status status, std::string content_type, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "Orvik");
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Has to follow the body, since it sets Content-Length from the body's size.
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
  // A missing Origin passes, as browsers leave it off ordinary page loads and other clients may
  // never send it. When present it must be this server's own; "null" is refused.
  bool origin_ok(const Request& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    std::string o(it->value());
    return o == fmt::format("http://127.0.0.1:{}", port_) || o == fmt::format("http://localhost:{}", port_);
  }
  // The scheme is compared with case, so "bearer" is refused. A missing header reads as empty and
  // fails on the prefix.
  bool token_ok(const Request& req) const {
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    if (!auth.starts_with(bearer)) return false;
    return equal_const_time(auth.substr(bearer.size()), token_);
  }

  // Cancelling makes the pending signal wait finish with an error, which ends its re-arming.
  // signals_ is null if the server never started or after an earlier call.
  void stop_server() {
    server_.stop();
    std::lock_guard lk(signals_mu_);
    if (signals_) {
      beast::error_code ec;
      signals_->cancel(ec);
      signals_.reset();
    }
  }
  void watch_signals();
  void test_event(const Json& ev);

  // Kept by reference, so the context must outlive the shell.
  const AppContext& ctx_;
  HeadlessOptions opts_;
  Bridge bridge_;
  std::string token_;
  std::uint16_t port_ = 0;
  Hooks hooks_;

  // Guards queue_, exit_code_ and dialog_answers_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::thread::id main_id_;
  std::deque<Json> dialog_answers_;

  std::mutex log_mu_;
  // An array from the start, so /test/log answers [] before the first entry.
  Json log_ = Json::array();

  std::atomic<bool> visible_{true}, minimized_{false}, focused_{true}, devtools_{false};
  std::atomic<bool> tray_created_{false}, tray_host_{true};
  std::atomic<long> desktop_delay_ms_{0};

  LoopbackServer server_;  // after the bridge, whose channels its sessions feed
  std::mutex signals_mu_;
  std::unique_ptr<asio::signal_set> signals_;
};

void HeadlessShell::watch_signals() {
  std::lock_guard lk(signals_mu_);
  // While this set exists, these signals no longer end the process by default; only the handler
  // below reacts to them.
  signals_ = std::make_unique<asio::signal_set>(Runtime::get().io(), SIGTERM, SIGINT, SIGHUP);
  std::function<void()> wait;
  auto* sig = signals_.get();
  struct Loop {
    static void arm(HeadlessShell* self, asio::signal_set* s) {
      // One async_wait delivers one signal, so the handler arms itself again. An error, as after a
      // cancel, ends the chain.
      s->async_wait([self, s](beast::error_code ec, int) {
        if (ec) return;
        // Nobody may be there to answer a quit question: the engine is asked to stop (its
        // runs stay resumable) and the application ends.
        self->post([self] {
          // The first hook that is set handles the signal. It must itself lead to exit(), since
          // exit(0) is called here only when neither is set.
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

// Called from handle() on a server thread, so hooks are posted and the request is answered without
// waiting for them: a test may see their effects only later. "tray-host" and "desktop-delay" take
// effect before the answer. An unknown kind does nothing and is still answered as ok.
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
    // Kept within 0 to 60000 ms: -5 becomes 0 and 90000 becomes 60000. Timers already running keep
    // their old delay.
    desktop_delay_ms_ = std::clamp<long>(ev.value("ms", 0L), 0, 60'000);
  }
}

// Decides on the head alone, before a body is read. Command and test paths need the bearer token
// and raise the body limit; other paths need no token but allow only GET and HEAD. With test hooks
// off, /test/ counts as such an other path.
Admission HeadlessShell::admit(const Request& req) const {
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
  // "/channel/7?token=ab" becomes "/channel/7". handle() cuts the target the same way, and both
  // must agree or a request could be admitted under one route and served under another.
  std::string path = target.substr(0, target.find_first_of("?#"));
  Admission ok;
  if (path.starts_with("/channel/")) {
    // The token comes in the query because a browser's WebSocket cannot set an Authorization
    // header.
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

// An empty body means an empty argument object. May run on an I/O thread or a task thread; only
// the dispatch moves to the main thread.
void HeadlessShell::call_command(std::shared_ptr<HttpSession> session, std::string name, const Request& req) {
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
  // Copied out because the request is gone by the time the answer comes; the session is kept alive
  // by the captured pointer.
  auto version = req.version();
  bool keep = req.keep_alive();
  // Commands are dispatched on the main thread, as in the window.
  post([this, session, name = std::move(name), args = std::move(args), version, keep]() mutable {
    bridge_.call(kMainWindow, name, std::move(args), [this, session, version, keep](Json answer) {
      // The status is 200 whatever the command answered, so a client must look in the JSON for a
      // command's failure.
      Response res{http::status::ok, version};
      res.set(http::field::content_type, "application/json");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(keep);
      res.body() = to_compact(answer);
      res.prepare_payload();
      session->reply(std::move(res));
    });
  });
}

// Does not check the token or the upgrade again, so a new route that needs them must be added to
// admit() as well.
void HeadlessShell::handle(std::shared_ptr<HttpSession> session, Request req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find_first_of("?#"));

  if (path.starts_with("/channel/")) {
    session->upgrade(std::move(req), percent_decode(path.substr(9)));
    return;
  }

  if (path.starts_with("/ipc/")) {
    std::string name = percent_decode(path.substr(5));
    // A large body is read on the task threads: reading tens of megabytes of JSON here would hold
    // this I/O thread, and with it the other connections' reads and the page's channels, for
    // seconds on a busy machine. A small one is read at once, which keeps quick calls in the order
    // they came.
    if (req.body().size() > kInlineBodyBytes) {
      Runtime::get().spawn([this, session = std::move(session), name = std::move(name), req = std::move(req)]() mutable {
        call_command(std::move(session), std::move(name), req);
      });
      return;
    }
    call_command(std::move(session), std::move(name), req);
    return;
  }

  if (path.starts_with("/test/") && opts_.test_hooks) {
    if (path == "/test/log" && req.method() == http::verb::get) {
      Json copy;
      {
        std::lock_guard lk(log_mu_);
        // Copied under the lock and turned into text after it, so a long log does not hold up
        // record().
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
        // Added behind answers still waiting, which later dialogs use first.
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

  // admit() lets any method through for /test/, so a POST to an unknown test path ends here with
  // 405, while a GET goes on to the assets.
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
  // The body can differ with the Accept-Encoding sent, so a cache must keep the variants apart.
  res.set(http::field::vary, "Accept-Encoding");
  if (a.brotli) res.set(http::field::content_encoding, "br");
  if (req.method() == http::verb::head) {
    // Read before the body is cleared: a HEAD for a 5000-byte file sends no body but still states
    // a length of 5000, as GET would.
    auto len = res.body().size();
    res.body().clear();
    res.content_length(len);
  }
  session->reply(std::move(res));
}

}  // namespace

// The options are copied but ctx is only referenced. The token is made here, while the port is not
// opened until run().
std::unique_ptr<Shell> make_headless_shell(const AppContext& ctx, HeadlessOptions options) {
  return std::make_unique<HeadlessShell>(ctx, options);
}

}  // namespace orvik::shell
