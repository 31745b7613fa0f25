#include "updates/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "accounts/http.hpp"
#include "accounts/providers.hpp"
#include "platform/folders.hpp"
#include "shell/context.hpp"
#include "updates/install.hpp"
#include "updates/minisign.hpp"

namespace orvik::updates {

namespace fs = std::filesystem;

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void curl_init_once() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// "https://host:port" of an address: what the loopback check reads.
std::string_view origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  auto path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? url : url.substr(0, path);
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct Transfer {
  std::function<bool(const char*, std::size_t)> sink;
  bool refused = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->sink(ptr, size * n)) {
    t->refused = true;
    return 0;
  }
  return size * n;
}

std::unique_ptr<CURL, CurlDeleter> make_request(const UpdaterSettings& s, const std::string& url,
                                                std::chrono::milliseconds timeout, char* errbuf) {
  curl_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvik-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  return curl;
}

Status perform(CURL* c, Transfer& t, const char* errbuf, std::string_view what) {
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (t.refused) return fail(fmt::format("the {} is too large", what));
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return fail(text);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return fail(fmt::format("the update server answered {}", accounts::status_text(static_cast<int>(code))));
  return {};
}

class TempFile {
 public:
  ~TempFile() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  fs::path path;
};

}  // namespace

UpdaterSettings updater_settings(const Json& builtin) {
  UpdaterSettings s;
  if (auto e = builtin.find("endpoints"); e != builtin.end() && e->is_array() && !e->empty() && e->front().is_string()) {
    s.endpoint = e->front().get<std::string>();
  }
  if (auto k = builtin.find("pubkey"); k != builtin.end() && k->is_string()) s.pubkey = k->get<std::string>();
  if (std::string key = env_text("ORVIK_UPDATE_PUBKEY"); !key.empty()) s.pubkey = key;
  if (std::string test_feed = env_text("ORVIK_TEST_UPDATE_ENDPOINT"); !test_feed.empty()) {
    if (test_feed.starts_with("https://") && accounts::is_loopback_base(origin_of(test_feed))) {
      s.endpoint = test_feed;
      if (std::string ca = env_text("ORVIK_TEST_UPDATE_CA"); !ca.empty() && ca.front() == '/') s.ca_file = fs::path(ca);
    } else {
      std::string line = "[updates] ORVIK_TEST_UPDATE_ENDPOINT ignored: only an https address on loopback may replace the feed\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return s;
}

UpdaterSettings current_updater_settings() { return updater_settings(shell::builtin_updater_settings()); }

Result<std::string> fetch_text(const UpdaterSettings& s, const std::string& url, std::chrono::milliseconds timeout,
                               std::size_t max_body) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto curl = make_request(s, url, timeout, errbuf);
  if (!curl) return fail("the HTTP client could not be created");
  std::string body;
  Transfer t{[&](const char* p, std::size_t n) {
    if (body.size() + n > max_body) return false;
    body.append(p, n);
    return true;
  }};
  if (auto st = perform(curl.get(), t, errbuf, "update feed"); !st) return fail(st.error());
  return body;
}

Status download_file(const UpdaterSettings& s, const std::string& url, const fs::path& to, const DownloadEvents& events) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto curl = make_request(s, url, kPackageTimeout, errbuf);
  if (!curl) return fail("the HTTP client could not be created");
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("{} cannot be written: {}", to.string(), std::strerror(errno)));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  CURL* c = curl.get();
  bool started = false;
  std::uint64_t total = 0;
  bool write_failed = false;
  Transfer t{[&](const char* p, std::size_t n) {
    if (!started) {
      started = true;
      curl_off_t len = -1;
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      if (events.started) events.started(len >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(len)) : std::nullopt);
    }
    if (total + n > kMaxPackage) return false;
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_failed = true;
        return false;
      }
      total += static_cast<std::uint64_t>(w);
      if (events.progress) events.progress(static_cast<std::uint64_t>(w));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }};
  auto st = perform(c, t, errbuf, "update package");
  if (!st) {
    if (write_failed) return fail(fmt::format("the downloaded package cannot be written: {}", std::strerror(errno)));
    return st;
  }
  if (!started && events.started) events.started(std::uint64_t{0});
  if (::fsync(fd) != 0) return fail(fmt::format("the downloaded package cannot be written: {}", std::strerror(errno)));
  if (events.finished) events.finished();
  return {};
}

std::uint64_t PendingUpdates::add(Release r) {
  std::lock_guard lk(mu_);
  std::uint64_t rid = next_++;
  releases_.emplace(rid, std::move(r));
  return rid;
}

std::optional<Release> PendingUpdates::get(std::uint64_t rid) const {
  std::lock_guard lk(mu_);
  auto it = releases_.find(rid);
  if (it == releases_.end()) return std::nullopt;
  return it->second;
}

PendingUpdates& pending_updates() {
  static PendingUpdates p;
  return p;
}

Result<Json> check_for_update(const UpdaterSettings& s, std::string_view current, PendingUpdates& pending) {
  if (s.endpoint.empty()) return fail("no update feed is configured");
  auto body = fetch_text(s, s.endpoint, kFeedTimeout, kMaxFeed);
  if (!body) return fail(body.error());
  auto release = parse_feed(*body, platform_key());
  if (!release) return fail(release.error());
  auto newer = newer_release(std::move(*release), current);
  if (!newer) return fail(newer.error());
  if (!*newer) return Json();
  std::uint64_t rid = pending.add(**newer);
  return update_record(rid, current, **newer);
}

Status download_verify_install(const UpdaterSettings& s, const Release& r, const fs::path& install_dir,
                               const DownloadEvents& events, const std::function<Status()>& before_commit) {
  // Parsed before anything is downloaded: a bad key or signature text fails at once.
  auto key = parse_public_key(s.pubkey);
  if (!key) return fail(key.error());
  auto sig = parse_signature(r.signature);
  if (!sig) return fail(sig.error());
  if (install_dir.empty()) return fail("the installed program's folder is not known");

  auto root = platform::private_temp_root();
  if (!root) return fail(root.error());
  TempFile package;
  {
    std::string tmpl = (*root / "update-XXXXXX.zip").string();
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) return fail(fmt::format("the download cannot be stored: {}", std::strerror(errno)));
    ::close(fd);
    package.path = tmpl;
  }
  if (auto st = download_file(s, r.url, package.path, events); !st) return st;
  if (auto st = verify_file_signature(*key, *sig, package.path); !st) return st;
  auto staged = stage_package(package.path, install_dir);
  if (!staged) return fail(staged.error());
  if (auto st = before_commit(); !st) return st;
  return commit_install(*staged);
}

}  // namespace orvik::updates
