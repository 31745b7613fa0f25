/*
 * Runs an update from its settings to the replaced program files. A check fetches the feed,
 * compares versions and stores a newer release under an id, by which it can be looked up again. An
 * install then downloads the package to a temporary file, verifies it, stages its files and
 * commits them, and each step starts only when the one before it succeeded. Disk work is handed to
 * on_blocking while the coroutines wait, and shared pointers keep files and buffers alive across
 * those waits.
 */
#include "updates/updater.hpp"

// GCC 12 pairs the coroutine frames' sized delete with the wrong allocation function once these
// coroutines are inlined far enough; the network library allocates and frees them itself.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "accounts/http.hpp"
#include "accounts/providers.hpp"
#include "platform/folders.hpp"
#include "config/app_config.hpp"
#include "updates/install.hpp"
#include "updates/location.hpp"
#include "updates/minisign.hpp"

namespace orvik::updates {

namespace fs = std::filesystem;

namespace {

// "https://host:port" of an address: what the loopback check reads.
std::string_view origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  auto path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? url : url.substr(0, path);
}

// An unset variable and an empty one look the same to the callers.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

accounts::HttpRequest update_request(const UpdaterSettings& s, const std::string& url) {
  accounts::HttpRequest r;
  r.url = url;
  r.headers = {{"User-Agent", "Orvik-updater"}};
  r.max_redirects = 5;
  r.protocols = "https";
  r.ca_file = s.ca_file;
  r.connect_timeout = std::chrono::seconds(15);
  return r;
}

Status answer_of(const Result<accounts::HttpReply>& reply) {
  if (!reply) return fail(reply.error());
  // Only 200 passes; a 204 without a body is reported as a failure too.
  if (reply->status != 200) return fail(fmt::format("the update server answered {}", accounts::status_text(reply->status)));
  return {};
}

// Removes the file at `path` when it is destroyed; an empty path means there is nothing to remove.
// The error code keeps a failed removal from throwing out of the destructor.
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

// Later sources override earlier ones: first the built-in values, of which only the first endpoint
// is used, then the environment. The certificate file is read only together with an accepted test
// feed and must be an absolute path, so it has no effect on the normal feed.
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

UpdaterSettings current_updater_settings() { return updater_settings(config::builtin_updater_settings()); }

// The settings and the address are taken by value, because the coroutine may outlive the caller's
// own strings while it waits.
Task<Result<std::string>> fetch_text(UpdaterSettings s, std::string url, std::chrono::milliseconds timeout,
                                     std::size_t max_body) {
  accounts::HttpOptions options;
  options.time_limit = timeout;
  options.max_body = max_body;
  auto request = update_request(s, url);
  auto reply = co_await accounts::http_request(std::move(request), std::move(options));
  // This recognises the size limit by the start of the HTTP layer's message. If that wording
  // changes, the page gets the general error text instead.
  if (!reply && reply.error().starts_with("the answer is larger than")) co_return fail("the update feed is too large");
  if (auto st = answer_of(reply); !st) co_return fail(st.error());
  co_return std::move(reply->body);
}

namespace {

// The package file as the download writes it (on the HTTP thread, one chunk after another).
struct PackageSink {
  // -1 means not open; once set, the descriptor belongs to the sink, which closes it.
  int fd = -1;
  std::uint64_t total = 0;
  bool started = false;
  bool too_large = false;
  // Kept here because errno itself would be lost by the time download_file builds its message.
  int write_errno = 0;
  DownloadEvents events;
  ~PackageSink() {
    if (fd >= 0) ::close(fd);
  }
  // Returning false refuses the chunk, and `too_large` or `write_errno` then tells download_file
  // why. The start is reported with the first chunk, as the length is first known there.
  bool take(std::string_view chunk, std::optional<std::uint64_t> length) {
    if (!started) {
      started = true;
      if (events.started) events.started(length);
    }
    // Tested before writing, so the file never grows past the limit; a package of exactly
    // kMaxPackage bytes still passes.
    if (total + chunk.size() > kMaxPackage) {
      too_large = true;
      return false;
    }
    const char* p = chunk.data();
    std::size_t n = chunk.size();
    // write() may take only part of the chunk. If 6000 of 10000 bytes go out, the next round
    // writes the other 4000, and progress is reported twice.
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in; the field must not stay 0, or
        // download_file would miss the failure.
        write_errno = w < 0 ? errno : EIO;
        return false;
      }
      total += static_cast<std::uint64_t>(w);
      if (events.progress) events.progress(static_cast<std::uint64_t>(w));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
};

}  // namespace

Task<Status> download_file(UpdaterSettings s, std::string url, fs::path to, DownloadEvents events) {
  // Shared with the body callback and the flush below, so the descriptor stays open until the last
  // of them is gone.
  auto sink = std::make_shared<PackageSink>();
  sink->events = std::move(events);
  // The file usually exists already, made by the caller to reserve its name, so it is emptied
  // rather than created. O_NOFOLLOW refuses a symbolic link in its place.
  sink->fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sink->fd < 0) co_return fail(fmt::format("{} cannot be written: {}", to.string(), std::strerror(errno)));
  accounts::HttpOptions options;
  options.time_limit = kPackageTimeout;
  options.on_body = [sink](std::string_view chunk, std::optional<std::uint64_t> length) { return sink->take(chunk, length); };
  auto request = update_request(s, url);
  auto reply = co_await accounts::http_request(std::move(request), std::move(options));
  // The sink's own reasons come first, since they say more than the error of the broken-off
  // transfer.
  if (!reply && sink->too_large) co_return fail("the update package is too large");
  if (!reply && sink->write_errno)
    co_return fail(fmt::format("the downloaded package cannot be written: {}", std::strerror(sink->write_errno)));
  if (auto st = answer_of(reply); !st) co_return st;
  // An empty body may bring no chunk, so the start is reported here; the listener still sees it
  // before the finish.
  if (!sink->started && sink->events.started) sink->events.started(std::uint64_t{0});
  // Some write errors only show when the data reaches the disk, so the download counts as finished
  // only after this. It runs through on_blocking because it can take long.
  auto flush = [sink]() -> Status {
    if (::fsync(sink->fd) != 0) return fail(fmt::format("the downloaded package cannot be written: {}", std::strerror(errno)));
    return {};
  };
  if (auto st = co_await on_blocking(std::move(flush)); !st) co_return st;
  if (sink->events.finished) sink->events.finished();
  co_return Status{};
}

std::uint64_t PendingUpdates::add(Release r) {
  std::lock_guard lk(mu_);
  std::uint64_t rid = next_++;
  releases_.emplace(rid, std::move(r));
  return rid;
}

// Returns a copy, so the caller can go on using the release after the lock is released.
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

// The result is null when nothing newer is offered, and otherwise the update record with the id
// the release is stored under.
Task<Result<Json>> check_for_update(UpdaterSettings s, std::string current, PendingUpdates& pending,
                                    fs::path install_dir) {
  if (s.endpoint.empty()) co_return fail("no update feed is configured");
  auto body = co_await fetch_text(s, s.endpoint, kFeedTimeout, kMaxFeed);
  if (!body) co_return fail(body.error());
  auto release = parse_feed(*body, platform_key());
  if (!release) co_return fail(release.error());
  auto newer = newer_release(std::move(*release), current);
  if (!newer) co_return fail(newer.error());
  if (!*newer) co_return Json();
  // Said with the offer, so that the page offers no install that can only fail.
  auto may_install = [install_dir] { return check_install_location(install_dir); };
  // A refusal here does not fail the check: its text goes into the record as installBlocked, and
  // the release is stored all the same.
  Status where = co_await on_blocking(std::move(may_install));
  std::uint64_t rid = pending.add(**newer);
  co_return update_record(rid, current, **newer, where ? std::nullopt : std::optional<std::string>(where.error()));
}

// `before_commit` must hold a function. It is awaited when everything is verified and staged but
// no installed file has been replaced yet, so a failure there still leaves the program unchanged.
Task<Status> download_verify_install(UpdaterSettings s, Release r, fs::path install_dir, DownloadEvents events,
                                     std::function<Task<Status>()> before_commit) {
  // Parsed before anything is downloaded: a bad key or signature text fails at once.
  auto key = parse_public_key(s.pubkey);
  if (!key) co_return fail(key.error());
  auto sig = parse_signature(r.signature);
  if (!sig) co_return fail(sig.error());
  // Nothing is downloaded for a copy that this user or the package manager keeps.
  auto may_install = [install_dir] { return check_install_location(install_dir); };
  if (auto st = co_await on_blocking(std::move(may_install)); !st) co_return st;

  auto make_temp = []() -> Result<fs::path> {
    auto root = platform::private_temp_root();
    if (!root) return fail(root.error());
    std::string tmpl = (*root / "update-XXXXXX.zip").string();
    // The 4 is the length of ".zip", which tells mkstemps where the X's end. It creates the file
    // under a name not in use; only the name is kept, and download_file opens it again.
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) return fail(fmt::format("the download cannot be stored: {}", std::strerror(errno)));
    ::close(fd);
    return fs::path(tmpl);
  };
  auto made = co_await on_blocking(std::move(make_temp));
  if (!made) co_return fail(made.error());
  // From here on, every way out removes the package, once the coroutine and the closure below have
  // both let go of it.
  auto package = std::make_shared<TempFile>();
  package->path = *made;
  if (auto st = co_await download_file(s, r.url, package->path, std::move(events)); !st) co_return st;
  auto check_and_stage = [package, key = *key, sig = *sig, install_dir]() -> Result<StagedInstall> {
    // The signature is checked before the archive is opened for unpacking, so a package that fails
    // it leaves nothing beside the installed files.
    if (auto st = verify_file_signature(key, sig, package->path); !st) return fail(st.error());
    return stage_package(package->path, install_dir);
  };
  auto staged = co_await on_blocking(std::move(check_and_stage));
  if (!staged) co_return fail(staged.error());
  if (auto st = co_await before_commit(); !st) co_return st;
  // StagedInstall can only be moved, so the closure shares it through a pointer and stays
  // copyable. It lives until the commit has returned, and its destructor then clears what was not
  // committed.
  auto held = std::make_shared<StagedInstall>(std::move(*staged));
  auto commit = [held] { return commit_install(*held); };
  co_return co_await on_blocking(std::move(commit));
}

}  // namespace orvik::updates
