/*
 * Runs the program as a child process and drives it over loopback HTTP and WebSocket. The
 * HeadlessApp constructor lays out the folders, settles the environment and spawns the child, then
 * reads one line from its stdout; the port and token in that line serve all later calls. Commands
 * and test hooks go through request(), which opens a new connection per call, while a
 * ChannelClient keeps its own connection and a thread that queues messages. The child is ended and
 * reaped before the temporary folder's object is destroyed.
 */
#pragma once
// Integration fixture: starts `orvik --headless --test-hooks` in a fresh HOME (with its own XDG
// folders, runtime folder and TMPDIR) and talks to it over the headless interface: commands,
// channels, scripted dialogs, shell events and the shell's log.
//
//   orvik::test::HeadlessApp app;                       // started, address parsed
//   auto r = app.invoke("ui_flag_get", {{"name", "x"}}); // r.ok, r.value / r.error
//   auto ch = app.subscribe("chan1");                   // then pass "chan1" as a channel argument
//   auto msg = ch->next();                              // one message, in order (nullopt on timeout)
//   app.queue_dialogs(Json::array({{{"kind","save"},{"path","/x/y.epub"}}}));
//   app.event({{"kind","tray"},{"id","show"}});
//   Json log = app.log();
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"
#include "test_env.hpp"

#ifndef ORVIK_BIN_DIR
#error "ORVIK_BIN_DIR must name the folder with the built executables"
#endif

extern char** environ;

namespace orvik::test {

// When ok is false, error holds either the command's own error or, for a status other than 200,
// text such as "HTTP 404"; http_status tells the two apart.
struct InvokeResult {
  bool ok = false;
  Json value;
  std::string error;
  int http_status = 0;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Looks for the exact key, so pass the name in lower case. A missing header and an empty one
  // both give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The environment of a child process: ours with some variables replaced or removed.
class ChildEnv {
 public:
  // Takes a snapshot, so later changes to our own environment do not reach the child. The split is
  // at the first '=': "A=b=c" gives A the value "b=c".
  ChildEnv() {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // nullopt removes the variable, while an empty string keeps it with an empty value.
  void set(const std::string& k, std::optional<std::string> v) {
    if (v) vars_[k] = *v;
    else vars_.erase(k);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Spawns a program with an argument vector; stdout to a pipe (returned), stderr to a file.
inline pid_t spawn_child(const std::vector<std::string>& argv, const ChildEnv& env, int* stdout_fd,
                         const std::filesystem::path& stderr_file) {
  // Close-on-exec keeps both pipe ends out of other programs we start; the copy that dup2 makes as
  // descriptor 1 stays open in the child. With a null stdout_fd there is no pipe and the child
  // shares our stdout.
  int pipefd[2] = {-1, -1};
  if (stdout_fd && ::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // A child that reads its input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  // ents owns the strings that ev points into, so it must stay alive and unchanged until
  // posix_spawn returns.
  auto ents = env.entries();
  std::vector<char*> ev;
  for (auto& e : ents) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // Our copy of the write end must be closed, or a reader would never see end of file after the
  // child exits.
  if (stdout_fd) {
    ::close(pipefd[1]);
    *stdout_fd = pipefd[0];
  }
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  return pid;
}

// Waits for a child; nullopt on timeout. The exit code, or 128 + signal.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 10 ms and reaps the child when it has ended, so a given pid can be collected once.
  // The state is checked before the deadline, so a zero timeout still looks once. A child killed
  // by SIGKILL (9) gives 137.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // waitpid itself failed, for example because the child was already reaped; the -1 is a value,
    // unlike the nullopt of a timeout.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One channel's page end: a WebSocket reader collecting the messages in order.
class ChannelClient {
 public:
  // Connects and shakes hands on the calling thread and throws if either fails, so the reader
  // starts only on an open channel. The id goes into the target unescaped and must therefore be
  // fit for a URL.
  ChannelClient(std::uint16_t port, const std::string& id, const std::string& token) {
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve("127.0.0.1", std::to_string(port));
    beast::get_lowest_layer(ws_).connect(results);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/channel/" + id + "?token=" + token);
    reader_ = std::thread([this] {
      for (;;) {
        // The blocking read runs without the lock, so next() can take queued messages meanwhile.
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) break;
        std::lock_guard lk(mu_);
        // With exceptions turned off, a message that is not JSON is queued as a discarded value; a
        // throw here would leave the thread and end the test program.
        messages_.push_back(Json::parse(beast::buffers_to_string(buf.data()), nullptr, false));
        cv_.notify_all();
      }
      // Set under the lock, so a waiting next() cannot miss it and wakes at once instead of
      // sitting out its timeout.
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~ChannelClient() { close(); }

  // The next message in order, or nullopt after the timeout.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Messages that arrived before the channel ended are still handed out. nullopt can thus mean a
    // timeout or an ended channel with an empty queue.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return std::nullopt;
    Json j = std::move(messages_.front());
    messages_.pop_front();
    return j;
  }

  // Drops the channel from the page's side.
  void close() {
    // A second call does nothing, which lets a test close early and the destructor call this
    // again. The flag has no lock, so call it from one thread.
    if (closed_) return;
    closed_ = true;
    boost::beast::error_code ec;
    // The shutdown makes the reader's blocked read fail, which lets the join below finish. No
    // WebSocket close frame is sent: the app sees the connection drop.
    boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    boost::beast::get_lowest_layer(ws_).socket().close(ec);
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> messages_;
  // Guarded by mu_, as is messages_.
  bool ended_ = false;
  bool closed_ = false;
};

// Owns one running app and its folder. Copying is disabled, since two owners would both end the
// same process.
class HeadlessApp {
 public:
  struct Options {
    bool test_hooks = true;
    std::vector<std::string> extra_args;
    // Extra environment for the app (nullopt removes a variable).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // ORVIK_STATE_DB for the app; unset when not given.
    std::optional<std::filesystem::path> state_db;
    // Covers the wait for the address line, not the time that commands take later.
    std::chrono::milliseconds start_timeout{15000};
    // Runs once the fresh home exists, before the app starts (to lay out files it will find).
    std::function<void(const std::filesystem::path& home)> before_start;
  };

  HeadlessApp() : HeadlessApp(Options{}) {}
  // Without the /test/* endpoints, as in a normal run.
  static Options without_test_hooks() {
    Options o;
    o.test_hooks = false;
    return o;
  }
  explicit HeadlessApp(Options opts) : opts_(std::move(opts)) {
    // The order matters: folders first, then the variables that name them, then the test's own
    // changes, then before_start, and the spawn last. The child gets the environment as it stands
    // at that moment.
    std::filesystem::create_directories(home() / ".local/share");
    std::filesystem::create_directories(home() / ".config");
    std::filesystem::create_directories(home() / "tmp");
    std::filesystem::create_directories(runtime_dir());
    // The XDG rules ask for a runtime folder that its owner alone can enter.
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", (home() / ".local/share").string());
    env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    env_.set("XDG_RUNTIME_DIR", runtime_dir().string());
    env_.set("TMPDIR", (home() / "tmp").string());
    // Removed when no path is given, so a value set in the test's own environment does not reach
    // the app.
    env_.set("ORVIK_STATE_DB", opts_.state_db ? std::optional(opts_.state_db->string()) : std::nullopt);
    env_.set("VURN_STATE_DB", std::nullopt);
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    env_.set("ORVIK_SHELL", "headless");
    env_.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Applied after the defaults, so a test can replace any of them. Changing HOME here does not
    // change what home() returns.
    for (const auto& [k, v] : opts_.env) env_.set(k, v);
    if (opts_.before_start) opts_.before_start(home());
    start();
  }

  ~HeadlessApp() { stop(); }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  static std::string binary() { return std::string(ORVIK_BIN_DIR) + "/orvik"; }

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  std::filesystem::path app_data() const { return dir_.path() / ".local/share/Orvik"; }
  std::filesystem::path stderr_path() const { return dir_.path() / "orvik.stderr"; }
  std::string stderr_text() const { return slurp(stderr_path()); }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const ChildEnv& env() const { return env_; }

  // The exit code once the app has ended by itself (nullopt after the timeout).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Once the app was reaped here, later calls return the stored code. After stop() ended it they
    // return nullopt, as stop() does not keep the code.
    if (pid_ <= 0) return exit_code_;
    auto r = wait_child(pid_, timeout);
    if (r) {
      exit_code_ = r;
      // Forgetting the pid keeps stop() from signalling a number that the system may have given to
      // another process.
      pid_ = -1;
    }
    return r;
  }

  // Starts the program a second time in the same environment and waits for it to end.
  int start_second(std::vector<std::string> args = {"--headless"}) {
    // Takes its arguments from args alone: neither --test-hooks nor extra_args is added. The
    // result is -1 if the program had to be killed after 15 s.
    std::vector<std::string> argv{binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t p = spawn_child(argv, env_, nullptr, dir_.path() / "second.stderr");
    auto r = wait_child(p, std::chrono::seconds(15));
    if (!r) {
      ::kill(p, SIGKILL);
      // Reaps the killed process, so that no zombie is left behind.
      wait_child(p, std::chrono::seconds(5));
      return -1;
    }
    return *r;
  }

  InvokeResult invoke(const std::string& name, const Json& args = Json::object()) {
    // The name is percent-encoded, so a slash in it stays part of the name instead of starting a
    // new path segment.
    auto r = request("POST", "/ipc/" + encode(name), to_compact(args),
                     {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
    InvokeResult out;
    out.http_status = r.status;
    if (r.status != 200) {
      out.error = "HTTP " + std::to_string(r.status);
      return out;
    }
    Json j = Json::parse(r.body, nullptr, false);
    out.ok = j.value("ok", false);
    // A successful answer without a value gives a null Json.
    if (out.ok) out.value = j.contains("value") ? j["value"] : Json();
    else out.error = j.value("error", std::string());
    return out;
  }

  // Returns after the handshake, so the channel is connected before its id is passed to a command.
  std::unique_ptr<ChannelClient> subscribe(const std::string& id) {
    return std::make_unique<ChannelClient>(port_, id, token_);
  }

  // Throws unless the app answers 200, so a rejected hook call stops the test here rather than
  // showing up later as a missing effect.
  void queue_dialogs(const Json& answers) { expect_ok(post_test("/test/dialogs", answers)); }
  void event(const Json& ev) { expect_ok(post_test("/test/event", ev)); }
  Json log() {
    auto r = request("GET", "/test/log", "", {{"Authorization", "Bearer " + token_}});
    if (r.status != 200) throw std::runtime_error("GET /test/log: HTTP " + std::to_string(r.status));
    return Json::parse(r.body);
  }
  // The log entries of one kind.
  Json log_of(const std::string& kind) {
    Json out = Json::array();
    // An entry without a kind counts as having an empty one.
    for (const auto& e : log())
      if (e.value("kind", std::string()) == kind) out.push_back(e);
    return out;
  }
  // Polls the log until pred holds (or the timeout passes); returns whether it held.
  template <class Pred>
  bool wait_log(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Each poll fetches the whole log again, so pred sees all entries rather than the new ones.
    // The last check after the deadline means a zero timeout still tests once. An app that has
    // ended makes log() throw.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(log())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred(log());
  }

  // A raw request to the app (headers as given; Host defaults to 127.0.0.1:PORT).
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    stream.connect(resolver.resolve("127.0.0.1", std::to_string(port_)));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // Set before the caller's headers, so a test can send another Host. set() replaces, so of two
    // headers with the same name the last one counts.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Works out Content-Length from the body, so it must follow the assignment above.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    // An explicit parser is used because it lets the limit on the body size be raised to 256 MiB,
    // above Beast's default.
    http::response_parser<http::string_body> parser;
    parser.body_limit(256u * 1024 * 1024);
    http::read(stream, buf, parser);
    auto res = parser.release();
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      // The cast matters: tolower is undefined for negative values, which a plain char may hold.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    beast::error_code ec;
    // The reply is already complete, so an error here, such as a connection the app has closed, is
    // ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
  }

  // Ends the app: SIGTERM, then SIGKILL after 5 s.
  void stop() {
    // Makes repeated calls harmless, also after wait_exit() has collected the app.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_child(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_child(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }

  // Letters, digits, '_', '-' and '.' stay; other bytes become '%' and two hex digits. A space is
  // 0x20, high half 2 and low half 0, so "a b" gives "a%20b". Characters of several UTF-8 bytes
  // are encoded byte by byte.
  static std::string encode(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  }

 private:
  HttpReply post_test(const std::string& path, const Json& body) {
    return request("POST", path, to_compact(body),
                   {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
  }
  static void expect_ok(const HttpReply& r) {
    if (r.status != 200) throw std::runtime_error("test hook answered HTTP " + std::to_string(r.status) + ": " + r.body);
  }

  void start() {
    std::vector<std::string> argv{binary(), "--headless"};
    if (opts_.test_hooks) argv.push_back("--test-hooks");
    argv.insert(argv.end(), opts_.extra_args.begin(), opts_.extra_args.end());
    int fd = -1;
    pid_ = spawn_child(argv, env_, &fd, stderr_path());
    std::string line;
    // One deadline for the whole line, so slow output cannot extend the wait byte by byte.
    auto deadline = std::chrono::steady_clock::now() + opts_.start_timeout;
    char c;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // Read byte by byte to stop right at the newline. An app that exits early gives 0 here, and
      // the text so far is judged by its prefix below.
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    ::close(fd);
    const std::string prefix = "Orvik is running at ";
    if (!line.starts_with(prefix)) {
      // The destructor does not run when the constructor throws, so the child has to be ended
      // here.
      stop();
      throw std::runtime_error("orvik did not print its address; got \"" + line + "\"; stderr: " + stderr_text());
    }
    url_ = line.substr(prefix.size());
    auto colon = url_.find(':', 7);
    auto slash = url_.find('/', colon);
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1, slash - colon - 1)));
    token_ = url_.substr(url_.find("#token=") + 7);
  }

  Options opts_;
  TempDir dir_;
  ChildEnv env_;
  // Above zero only while there is a child still to be reaped.
  pid_t pid_ = -1;
  // Filled by wait_exit() alone.
  std::optional<int> exit_code_;
  std::string url_;
  std::string token_;
  std::uint16_t port_ = 0;
};

}  // namespace orvik::test
