// The application against what a careless restore or a hostile package leaves it: update packages
// whose entries are links or devices, a key store whose master key is gone or replaced, and a
// flood of large request bodies from the page's own token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/engine_wait.hpp"
#include "support/headless_app.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "updates/install.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- update packages ----------------------------------------------------------------------

struct PackageEntry {
  std::string name;
  std::string data;
  zip_uint32_t mode = S_IFREG | 0755;
  std::string unix_extra;  // the variable part of a PKWARE Unix extra field (a link target)
};

void write_package(const fs::path& out, const std::vector<PackageEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0);
    auto i = static_cast<zip_uint64_t>(idx);
    ASSERT_EQ(zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, e.mode << 16), 0);
    if (!e.unix_extra.empty()) {
      std::string field(12, '\0');  // access and change times, owner and group
      field += e.unix_extra;
      ASSERT_EQ(zip_file_extra_field_set(z, i, 0x000d, ZIP_EXTRA_FIELD_NEW,
                                         reinterpret_cast<const zip_uint8_t*>(field.data()),
                                         static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL | ZIP_FL_LOCAL),
                0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// What a folder holds: every name with its kind and bytes.
std::vector<std::string> folder_state(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.push_back(e.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                  std::to_string(std::hash<std::string>{}(test::read_bytes(e.path()))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The installer takes regular files only: a package entry that is a link, a device or a folder is
// refused, by name and kind, before anything beside the installed program is written.
TEST(UpdateArchive, LinkAndDeviceEntriesAreRefusedAndTheProgramStays) {
  test::TempDir dir;
  fs::path inst = dir / "installed";
  fs::create_directories(inst);
  // Small stand-ins for the installed program (the real files are large to copy and compare).
  const std::vector<std::string> program = {"orvik", "orvik-sidecar", "orvik-gtk.so"};
  for (const auto& f : program) {
    test::write_bytes(inst / f, "installed " + f);
    fs::permissions(inst / f, fs::perms(0755));
  }
  const auto before = folder_state(inst);

  auto regular = [&](const std::string& name) { return PackageEntry{name, "new " + name, S_IFREG | 0755, ""}; };
  auto package_with = [&](PackageEntry odd) {
    std::vector<PackageEntry> entries;
    for (const auto& f : program) entries.push_back(f == odd.name ? odd : regular(f));
    return entries;
  };
  struct Case {
    const char* what;
    PackageEntry entry;
    const char* error;
  } cases[] = {
      {"a symbolic link", {"orvik", "/bin/sh", S_IFLNK | 0777, ""}, "the package's orvik is a symbolic link, not a regular file"},
      {"a symbolic link to the engine", {"orvik-sidecar", "orvik", S_IFLNK | 0777, ""},
       "the package's orvik-sidecar is a symbolic link"},
      {"a hard link", {"orvik", "", S_IFREG | 0755, "orvik-sidecar"}, "the package's orvik is a hard link"},
      {"a character device", {"orvik", "", S_IFCHR | 0666, std::string("\x01\0\0\0\x03\0\0\0", 8)},
       "the package's orvik is a device"},
      {"a block device", {"orvik-sidecar", "", S_IFBLK | 0660, ""}, "the package's orvik-sidecar is a device"},
      {"a named pipe", {"orvik", "", S_IFIFO | 0644, ""}, "the package's orvik is a named pipe"},
      {"a folder", {"orvik", "", S_IFDIR | 0755, ""}, "the package's orvik is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path pkg = dir / "pkg.zip";
    write_package(pkg, package_with(c.entry));
    auto staged = updates::stage_package(pkg, inst);
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().find(c.error), std::string::npos) << staged.error();
    EXPECT_NE(staged.error().find("nothing was installed"), std::string::npos) << staged.error();
    EXPECT_EQ(folder_state(inst), before);
  }

  // Regular files with their Unix modes still install, as the release script makes them.
  fs::path pkg = dir / "pkg.zip";
  std::vector<PackageEntry> good;
  for (const auto& f : program) good.push_back(regular(f));
  write_package(pkg, good);
  auto staged = updates::stage_package(pkg, inst);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(updates::commit_install(*staged));
  for (const auto& f : program) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(inst / f))) << f;
    EXPECT_EQ(test::read_bytes(inst / f), "new " + f);
  }
}

// ---- the key store's master key -----------------------------------------------------------

// Seals `key` into the home's store the way the app does, then does `after` to the master key.
void sealed_store_in(const fs::path& home, const std::string& key, const std::function<void()>& after) {
  test::ScopedEnv h{"HOME", home.string()};
  test::ScopedEnv data{"XDG_DATA_HOME", (home / ".local/share").string()};
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  keychain::forget_master_key_for_tests();
  ASSERT_TRUE(keychain::store_key("openai", key).has_value());
  ASSERT_TRUE(keychain::store_key("mistral", key + "-m").has_value());
  after();
  keychain::forget_master_key_for_tests();
}

// A store whose sealed keys the master key at hand cannot open reads as unreadable, never as "no
// keys": statuses are withheld, and saving or clearing is refused without touching the file or
// making a new master key, until the user moves the store away.
TEST(LostMasterKey, TheStoreIsUnreadableAndNeverSavedOver) {
  const std::string key = "sk-" + std::string("restoredBackupKey0123456789");
  struct Case {
    const char* what;
    std::function<void(const fs::path& key_file)> lose;
    const char* reason;
    const char* start_over;  // what the message tells to move away
    bool move_key_file;
  } cases[] = {
      {"the key file is gone", [](const fs::path& f) { fs::remove(f); }, "master key is missing",
       "to start over, move the file away", false},
      {"another key file",
       [](const fs::path& f) {
         fs::remove(f);
         std::ofstream(f) << "b3RoZXJvdGhlcm90aGVyb3RoZXJvdGhlcm90aGVyb3Q=\n";  // 32 other bytes
         ::chmod(f.c_str(), 0600);
       },
       "the master key here does not open them", "to start over, move the file away", false},
      // Damaged, not gone: it is there, so starting over means moving it away too.
      {"a key file full of garbage",
       [](const fs::path& f) {
         fs::remove(f);
         std::ofstream(f) << std::string(200, '\x07') << "not base64 at all\n";
         ::chmod(f.c_str(), 0600);
       },
       "api_keys.key is damaged: it does not hold a master key",
       "Put back a good copy of api_keys.key and reopen Settings; or, to start over, move both files away", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string store_before;
    test::HeadlessApp::Options o;
    o.before_start = [&](const fs::path& home) {
      sealed_store_in(home, key, [&] {
        c.lose(keychain::master_key_file());
        store_before = test::slurp(keychain::api_keys_path());
      });
    };
    test::HeadlessApp app(o);
    fs::path store = app.app_data() / "api_keys.json";
    fs::path key_file = app.app_data() / "api_keys.key";
    const bool had_key_file = fs::exists(key_file);
    const std::string key_file_before = had_key_file ? test::slurp(key_file) : "";

    auto statuses = app.invoke("get_key_statuses");
    ASSERT_TRUE(statuses.ok) << statuses.error;
    EXPECT_EQ(statuses.value["statuses"], Json::object());
    ASSERT_TRUE(statuses.value["unreadable"].is_string()) << statuses.value.dump();
    const std::string unreadable = statuses.value["unreadable"].get<std::string>();
    EXPECT_NE(unreadable.find(c.reason), std::string::npos) << unreadable;
    EXPECT_NE(unreadable.find("(mistral, openai)"), std::string::npos) << unreadable;
    EXPECT_NE(unreadable.find(c.start_over), std::string::npos) << unreadable;
    if (c.move_key_file) {
      EXPECT_EQ(unreadable.find("is gone"), std::string::npos) << "damaged, not gone";
    }
    EXPECT_EQ(unreadable.find(key), std::string::npos);

    auto save = app.invoke("save_key", {{"provider", "gemini"}, {"key", "AIza-new-key-0000000000000000000000"}});
    EXPECT_FALSE(save.ok);
    EXPECT_EQ(save.error, unreadable);
    auto clear = app.invoke("clear_key", {{"provider", "openai"}});
    EXPECT_FALSE(clear.ok);
    EXPECT_EQ(test::slurp(store), store_before);
    EXPECT_EQ(fs::exists(key_file), had_key_file) << "no new master key";
    if (had_key_file) {
      EXPECT_EQ(test::slurp(key_file), key_file_before);
    }
    EXPECT_EQ(test::slurp(app.stderr_path()).find(key), std::string::npos);

    // Starting over: what the message names moved away, the next save makes a fresh store.
    fs::rename(store, store.string() + ".unreadable");
    if (c.move_key_file) fs::rename(key_file, key_file.string() + ".unreadable");
    auto fresh = app.invoke("get_key_statuses");
    ASSERT_TRUE(fresh.ok);
    EXPECT_TRUE(fresh.value["unreadable"].is_null()) << fresh.value.dump();
    auto again = app.invoke("save_key", {{"provider", "mistral"}, {"key", "mistral-fresh-key-123"}});
    EXPECT_TRUE(again.ok) << again.error;
    auto after = app.invoke("get_key_statuses");
    EXPECT_EQ(after.value["statuses"]["mistral"], true) << after.value.dump();
  }
}

// With a key store that cannot be read, a run fails saying so, not that a key or the endpoint is
// missing: the store's own message reaches the run's error, and the run makes no request.
TEST(UnreadableKeyStore, RunsFailNamingTheKeyStore) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> lay_out;
    const char* model;
    const char* reason;
  } cases[] = {
      {"a store that does not parse",
       [](const fs::path& home) { test::spit(home / ".local/share/Orvik/api_keys.json", "{ \"custom\": "); },
       "custom/mock", "could not be parsed"},
      {"a master key file full of garbage",
       [](const fs::path& home) {
         sealed_store_in(home, "sk-sealedKey0123456789", [] {
           std::ofstream(keychain::master_key_file(), std::ios::trunc) << "garbage, not a key\n";
         });
       },
       "gpt-5.4", "api_keys.key is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::HeadlessApp::Options o;
    o.before_start = c.lay_out;
    o.env = {{"ORVIK_TEST_MODEL_BASE_URL", std::nullopt}, {"ORVIK_CUSTOM_BASE_URL", std::nullopt},
             {"OPENAI_API_KEY", std::nullopt}};
    test::HeadlessApp app(o);
    fs::path book = app.home() / "book.epub";
    test::spit(book, "not read: the run stops before the book");
    auto started = app.invoke("start_translation", {{"epubPath", book.string()},
                                                    {"target", "German"},
                                                    {"model", c.model},
                                                    {"glossaryMode", "off"},
                                                    {"polishMode", "off"},
                                                    {"polishIntensity", "standard"},
                                                    {"polishCustomInstructions", ""},
                                                    {"translateCustomInstructions", ""}});
    ASSERT_TRUE(started.ok) << started.error;
    const std::string job = started.value.get<std::string>();
    Json status;
    ASSERT_TRUE(test::eventually([&] {
      auto r = app.invoke("get_job_status", {{"jobId", job}});
      status = r.ok ? r.value : Json();
      return status.is_object() && status["status"] == "failed";
    }, 30s)) << status.dump();
    const std::string error = status["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Your saved keys and endpoint settings could not be read, so this run has none: "))
        << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find("not set up"), std::string::npos) << error;
    EXPECT_EQ(error.find("sk-sealedKey"), std::string::npos);
  }
}

// ---- the budget for request bodies ----------------------------------------------------------

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What arrives within `limit` (until the other end closes or the head and its announced body are in).
std::string read_answer(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      auto at = got.find("Content-Length: ");
      if (at != std::string::npos && at < end && got.size() >= end + 4 + std::stoul(got.substr(at + 16))) break;
    }
  }
  return got;
}

// The last `n` bytes of a text, for a failure's message.
std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Thirty large bodies at once, each within the per-request limit: those past the one budget are
// refused at their heads with 503 and a reason, the others are taken in and answered, and the
// app's memory stays near the budget rather than growing with every body.
TEST(RequestBodyBudget, LargeBodiesPastTheBudgetAreRefusedAndMemoryStaysBounded) {
  test::HeadlessApp app;
  constexpr std::size_t kBodies = 30;
  const std::string filler(60u * 1024 * 1024 - 64, 'x');
  const std::string body = R"({"name":")" + filler + R"("})";
  const std::string head = "POST /ipc/ui_flag_get HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                           "\r\nAuthorization: Bearer " + app.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  const long base = rss_kib(app.pid());
  ASSERT_GT(base, 0);

  std::vector<int> fds;
  for (std::size_t i = 0; i < kBodies; ++i) {
    int fd = connect_to(app.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    fds.push_back(fd);
  }
  // The heads alone decide: a refusal comes at once, an admitted request waits for its body (which
  // must then follow within the server's stall limit). Two bodies of 240 MiB charged fit in the
  // budget, so the refusals (each ends its connection) are waited for until all but two are in.
  std::vector<std::string> early(kBodies);
  auto answered = [&] { return std::ranges::count_if(fds, [](int fd) { return fd < -1; }); };
  auto until = Clock::now() + 60s;
  while (Clock::now() < until && answered() < static_cast<long>(kBodies - 2)) {
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLIN, 0});
    if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < kBodies; ++i) {
      if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) early[i].append(buf, static_cast<std::size_t>(n));
      if (n == 0) fds[i] = -fds[i] - 2;  // closed: poll skips negative descriptors
    }
  }
  std::vector<int> admitted;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kBodies; ++i) {
    int fd = fds[i] < -1 ? -fds[i] - 2 : fds[i];
    if (early[i].empty()) {
      admitted.push_back(fd);
      continue;
    }
    EXPECT_EQ(status_of(early[i]), 503) << early[i].substr(0, 200);
    EXPECT_NE(early[i].find("the app is busy taking in other large requests"), std::string::npos) << early[i];
    ++refused;
    ::close(fd);
  }
  EXPECT_GE(admitted.size(), 1u);
  EXPECT_LE(admitted.size(), 2u) << "a 60 MB body is charged four times against 512 MiB";
  EXPECT_EQ(refused + admitted.size(), kBodies);

  std::atomic<long> peak{base};
  std::atomic<bool> sending{true};
  std::thread watch([&] {
    while (sending) {
      peak = std::max(peak.load(), rss_kib(app.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  // Each answer is waited for until it comes; the one limit, under the test's own, turns an answer
  // that never comes into a message. A busy machine makes taking in and reading 60 MB slow.
  const auto give_up = Clock::now() + 240s;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()); };
  std::vector<std::thread> senders;
  std::vector<std::string> answers(admitted.size()), timeline(admitted.size());
  const auto sent_from = Clock::now();
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    senders.emplace_back([&, i] {
      auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_from).count(); };
      const bool sent = send_all(admitted[i], body);
      timeline[i] = fmt::format("body {} after {} ms", sent ? "sent" : "cut off", ms());
      if (sent) answers[i] = read_answer(admitted[i], left());
      timeline[i] += fmt::format(", {} bytes of answer after {} ms", answers[i].size(), ms());
    });
  }
  for (auto& t : senders) t.join();
  sending = false;
  watch.join();
  for (int fd : admitted) ::close(fd);
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(status_of(answers[i]), 200) << "body " << i << " of " << answers.size() << " taken in (" << timeline[i] << "): \"" << answers[i].substr(0, 200)
                                           << "\"; the app's log ends: " << tail(app.stderr_text(), 2000);
  const long grown_mib = (peak - base) / 1024;
  std::printf("request bodies: RSS %ld KiB before, peak %ld KiB with %zu of %zu 60 MB bodies taken in\n", base,
              peak.load(), admitted.size(), kBodies);
  EXPECT_LT(grown_mib, 512 + 64) << "peak " << peak << " KiB from " << base << " KiB";

  // Once the answers are out, the budget is whole again: another 60 MB body is taken in, under a
  // limit of its own (the two before may have used most of theirs).
  int fd = connect_to(app.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head));
  ASSERT_TRUE(send_all(fd, body));
  EXPECT_EQ(status_of(read_answer(fd, 240s)), 200);
  ::close(fd);
  auto r = app.invoke("ui_flag_get", Json{{"name", "still-here"}});
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace
}  // namespace orvik
