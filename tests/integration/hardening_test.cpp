// The headless application under hostile or careless use: refused requests whose bodies are never
// read, slow and idle connections cut off in time, floods of connections that leave room for the
// page, deep or misshapen arguments, and a data folder that stays private. Each case watches that
// the app stays up, answers others, and holds memory and descriptors bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/engine_wait.hpp"
#include "support/headless_app.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::HeadlessApp;
using Clock = std::chrono::steady_clock;

// A raw loopback connection, for requests no well-behaved client would send.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&&) = delete;
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends what the socket takes without waiting (a refused body is never read by the other end).
  bool send(std::string_view s, bool wait = true) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
      if (n <= 0) return !wait && n < 0 && errno == EAGAIN;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads for at most `limit`; what came, and whether the other end closed.
  std::pair<std::string, bool> read_until_closed(std::chrono::milliseconds limit) {
    std::string got;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!readable(until)) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {got, true};
      got.append(buf, static_cast<std::size_t>(n));
    }
    return {got, false};
  }
  // True once the other end has closed (anything it sends is dropped); waits at most `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (readable(until)) {
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool readable(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }
  int fd_ = -1;
};

int status_of(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::size_t fd_count(pid_t pid) {
  std::size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// User plus system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::string line = test::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

std::string host_line(const HeadlessApp& app) { return "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n"; }
std::string bearer_line(const HeadlessApp& app) { return "Authorization: Bearer " + app.token() + "\r\n"; }

// The app answers a command promptly.
void expect_answers(HeadlessApp& app, const char* when) {
  auto t0 = Clock::now();
  auto r = app.invoke("ui_flag_get", Json{{"name", "still-here"}});
  EXPECT_TRUE(r.ok) << when << ": " << r.error;
  EXPECT_LT(Clock::now() - t0, 3s) << when;
}

void raise_own_descriptor_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

// The token, Host and Origin are judged on the head: the refusal comes at once, the connection
// closes, and the announced body is never read or held.
TEST(HeadlessLimits, RefusedHeadsAreAnsweredWithoutReadingTheBody) {
  HeadlessApp app;
  const std::string host = host_line(app), bearer = bearer_line(app);
  const std::string huge = "Content-Length: 1000000000\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"no token", "POST /ipc/ui_flag_get HTTP/1.1\r\n" + host + huge + "\r\n", 401},
      {"wrong token", "POST /ipc/ui_flag_get HTTP/1.1\r\n" + host + "Authorization: Bearer nope\r\n" + huge + "\r\n",
       401},
      {"foreign origin", "POST /ipc/ui_flag_get HTTP/1.1\r\n" + host + bearer + "Origin: http://evil.example\r\n" + huge +
                             "\r\n",
       403},
      {"foreign host", "POST /ipc/ui_flag_get HTTP/1.1\r\nHost: evil.example\r\n" + bearer + huge + "\r\n", 403},
      {"test hook without token", "POST /test/dialogs HTTP/1.1\r\n" + host + huge + "\r\n", 401},
      {"channel without token",
       "GET /channel/abc HTTP/1.1\r\n" + host +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n",
       401},
      {"command body over its cap", "POST /ipc/ui_flag_get HTTP/1.1\r\n" + host + bearer + "Content-Length: 200000000\r\n\r\n",
       413},
      {"page file with a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n", 413},
      {"chunked body without token", "POST /ipc/ui_flag_get HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       401},
  };
  for (const auto& c : cases) {
    Conn conn(app.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.head));
    auto [text, closed] = conn.read_until_closed(3s);
    EXPECT_EQ(status_of(text), c.status) << c.what << ": " << text;
    EXPECT_TRUE(closed) << c.what;
  }

  // Forty callers without the token, each pushing a large body: nothing of it stays in memory.
  long before = rss_kib(app.pid());
  const std::string chunk(1 << 20, 'x');
  std::vector<Conn> callers;
  for (int i = 0; i < 40; ++i) {
    Conn conn(app.port());
    ASSERT_TRUE(conn.ok());
    conn.send("POST /ipc/start_translation HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n");
    for (int k = 0; k < 8; ++k) conn.send(chunk, /*wait=*/false);
    callers.push_back(std::move(conn));
  }
  for (auto& conn : callers) EXPECT_EQ(status_of(conn.read_until_closed(3s).first), 401);
  EXPECT_LT(rss_kib(app.pid()) - before, 64 * 1024) << "KiB grown";
  expect_answers(app, "after the refused bodies");
}

// A connection that sends nothing, a head that trickles, a body that trickles and a kept
// connection left idle are each closed in time, while the app answers others.
TEST(HeadlessLimits, SlowAndIdleConnectionsAreClosedInTime) {
  HeadlessApp app;
  const std::string host = host_line(app), bearer = bearer_line(app);
  struct Case {
    const char* what;
    std::string first;   // sent at once
    std::string drip;    // then one byte of this every 400 ms (empty: nothing)
    bool read_answer;    // a whole request was sent: its answer comes first
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"silent", "", "", false, 8s, 13s},
      {"head trickles", "GET / HTTP/1.1\r\n" + host + "X-Slow: ", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, 8s, 13s},
      {"body trickles", "POST /ipc/ui_flag_get HTTP/1.1\r\n" + host + bearer + "Content-Length: 100000\r\n\r\n",
       std::string(100, ' '), false, 4s, 9s},
      {"idle after an answer", "HEAD / HTTP/1.1\r\n" + host + "\r\n", "", true, 8s, 13s},
  };
  std::vector<std::future<std::optional<std::chrono::milliseconds>>> ends;
  for (const auto& c : cases) {
    ends.push_back(std::async(std::launch::async, [&app, &c]() -> std::optional<std::chrono::milliseconds> {
      Conn conn(app.port());
      if (!conn.ok() || !conn.send(c.first)) return std::nullopt;
      if (c.read_answer) {
        auto [text, closed] = conn.read_until_closed(1s);
        if (status_of(text) != 200 || closed) return std::nullopt;
      }
      auto t0 = Clock::now();
      std::size_t i = 0;
      while (Clock::now() - t0 < c.at_most + 2s) {
        if (conn.closed_within(400ms)) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        if (i < c.drip.size() && !conn.send(c.drip.substr(i++, 1)))
          return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      }
      return std::nullopt;
    }));
  }
  // Meanwhile the app answers as usual.
  for (int i = 0; i < 4; ++i) {
    expect_answers(app, "during the slow connections");
    std::this_thread::sleep_for(1s);
  }
  for (std::size_t i = 0; i < ends.size(); ++i) {
    auto took = ends[i].get();
    ASSERT_TRUE(took.has_value()) << cases[i].what << ": not closed";
    EXPECT_GE(*took, cases[i].at_least) << cases[i].what;
    EXPECT_LE(*took, cases[i].at_most) << cases[i].what;
  }
}

// A thousand half-sent requests hold a bounded number of descriptors; the page's commands and
// channels still get through. With the app's own descriptors nearly used up, it makes room instead
// of spinning.
TEST(HeadlessLimits, ConnectionFloodsLeaveRoomForThePage) {
  raise_own_descriptor_limit();
  HeadlessApp app;
  const std::string head = "GET / HTTP/1.1\r\n" + host_line(app);
  std::size_t base = fd_count(app.pid());
  {
    std::vector<Conn> flood;
    for (int i = 0; i < 1000; ++i) {
      Conn c(app.port());
      if (c.ok() && c.send(head)) flood.push_back(std::move(c));
    }
    EXPECT_TRUE(eventually([&] { return fd_count(app.pid()) < base + 100; }, 5s)) << fd_count(app.pid());
    expect_answers(app, "under a flood");
    auto ch = app.subscribe("flood-channel");
    auto r = app.invoke("plugin:event|listen", Json{{"event", "drag-drop"}, {"handler", "flood-channel"}});
    EXPECT_TRUE(r.ok) << r.error;
    app.event(Json{{"kind", "drop"}, {"paths", Json::array({"/x/a.epub"})}});
    auto msg = ch->next(5s);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ((*msg)["event"], "drag-drop");
  }

  // The app's limit a little above what it holds now.
  rlimit lim{};
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  rlimit tight = lim;
  tight.rlim_cur = fd_count(app.pid()) + 16;
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<Conn> flood;
  for (int i = 0; i < 300; ++i) {
    Conn c(app.port());
    if (c.ok() && c.send(head)) flood.push_back(std::move(c));
  }
  std::this_thread::sleep_for(1500ms);
  double cpu0 = cpu_seconds(app.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds(app.pid()) - cpu0, 0.5) << "CPU seconds in 2 s at the descriptor limit";
  expect_answers(app, "at its descriptor limit");
  ::prlimit(app.pid(), RLIMIT_NOFILE, &lim, nullptr);
}

// Arguments nested far too deep are refused at the door, for every command; arguments that are a
// list (or any other value) in place of an object are refused by the dispatcher. The app stays up
// and writes no panic.
TEST(HeadlessLimits, DeepOrMisshapenArgumentsAreRefused) {
  HeadlessApp app;
  struct Case {
    const char* command;
    std::string body;
    int status;
    std::string error;  // empty: any answer from the command itself
  } cases[] = {
      {"ui_flag_get", R"({"name":)" + nested(100000) + "}", 400, "invalid JSON: nested too deeply"},
      {"start_translation", R"({"epubPath":"/nowhere.epub","retranslateChapterIds":)" + nested(60000) + "}", 400,
       "invalid JSON: nested too deeply"},
      {"start_batch_translation", R"({"chapterOverrides":[)" + nested(300) + "]}", 400,
       "invalid JSON: nested too deeply"},
      // Deep but within the limit: the command gets it (and refuses it by its own rules).
      {"start_translation", R"({"epubPath":"/nowhere.epub","retranslateChapterIds":)" + nested(200) + "}", 200, ""},
      {"ui_flag_get", "[]", 200, "invalid args for command `ui_flag_get`: invalid type: a sequence, expected a map"},
      {"ui_flag_get", R"([{"name":"x"}])", 200,
       "invalid args for command `ui_flag_get`: invalid type: a sequence, expected a map"},
      {"start_glossary", R"("x")", 200, "invalid args for command `start_glossary`: invalid type: a string, expected a map"},
      {"ui_flag_get", "{\"name\":", 400, "the body must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = app.request("POST", std::string("/ipc/") + c.command, c.body,
                         {{"Authorization", "Bearer " + app.token()}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.body.substr(0, 60);
    Json answer = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("ok", true), false) << r.body.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.value("error", std::string()), c.error) << c.command;
    }
  }
  expect_answers(app, "after deep arguments");
  EXPECT_FALSE(fs::exists(app.app_data() / "panic.log")) << test::slurp(app.app_data() / "panic.log");
}

// The data folder is private: what the app finds looser is tightened at start, a key store with a
// plain key is sealed, and what it writes later is private too.
TEST(PrivateDataFolder, LooseModesAreTightenedAndPlainKeysSealed) {
  HeadlessApp::Options o;
  o.before_start = [](const fs::path& home) {
    fs::path data = home / ".local/share/Orvik";
    fs::create_directories(data / "0123456789ab" / "chapters");
    auto put = [](const fs::path& p, const std::string& text) {
      std::ofstream(p) << text;
      ::chmod(p.c_str(), 0644);
    };
    put(data / "ui_flags.json", "{}");
    put(data / "api_keys.json", R"({"openai": "sk-plain-value-123"})");
    put(data / "0123456789ab" / "meta.json", "{}");
    put(data / "0123456789ab" / "chapters" / "c1.html", "<p>x</p>");
    put(home / "outside.txt", "not ours to change");
    for (auto d : {data, data / "0123456789ab", data / "0123456789ab" / "chapters"}) ::chmod(d.c_str(), 0755);
  };
  HeadlessApp app(o);
  fs::path keys = app.app_data() / "api_keys.json";
  ASSERT_TRUE(eventually([&] { return test::slurp(keys).find("sk-plain-value-123") == std::string::npos; }))
      << test::slurp(app.stderr_path());
  EXPECT_NE(test::slurp(keys).find("orvik-sealed:v1:"), std::string::npos);
  ASSERT_TRUE(app.invoke("ui_flag_set", Json{{"name", "seen"}, {"value", true}}).ok);
  ASSERT_TRUE(app.invoke("ui_pref_set_num", Json{{"name", "zoom"}, {"value", 1.5}}).ok);

  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(app.app_data()), 0700u);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(app.app_data())) {
    if (e.is_directory()) {
      EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_GE(files, 5u);
  EXPECT_EQ(mode_of(app.home() / "outside.txt"), 0644u);
  // The sealed key still reads as the key, with the master key the app made.
  test::ScopedEnv home("HOME", app.home().string());
  test::ScopedEnv data("XDG_DATA_HOME", (app.home() / ".local/share").string());
  keychain::forget_master_key_for_tests();
  EXPECT_EQ(keychain::get_stored_key("openai"), "sk-plain-value-123");
  keychain::forget_master_key_for_tests();
}

// The process keeps its own name in the system: ps, top and `pgrep -x orvik` find it.
TEST(ProcessNames, TheAppIsFoundByItsName) {
  HeadlessApp app;
  std::string comm = test::slurp("/proc/" + std::to_string(app.pid()) + "/comm");
  EXPECT_EQ(comm, "orvik\n");
  FILE* p = ::popen("pgrep -x orvik", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  EXPECT_NE(("\n" + out).find("\n" + std::to_string(app.pid()) + "\n"), std::string::npos) << out;
}

}  // namespace orvik
