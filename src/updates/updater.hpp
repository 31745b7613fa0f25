#pragma once
// The updater behind the shell's "plugin:updater|…" calls: its settings, the feed check, the
// download with its progress events, the signature check and the install.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "updates/release.hpp"

namespace orvik::updates {

struct UpdaterSettings {
  std::string endpoint;  // the feed's address
  std::string pubkey;    // Base64 of the release key's public-key file
  // Extra trust for a test feed on a loopback address (a local certificate), else none.
  std::optional<std::filesystem::path> ca_file;
};

// The built-in settings with their replacements from the environment: ORVIK_UPDATE_PUBKEY replaces
// the public key; ORVIK_TEST_UPDATE_ENDPOINT replaces the feed only with an https address on
// loopback, and only then does ORVIK_TEST_UPDATE_CA name a certificate file to trust.
UpdaterSettings updater_settings(const Json& builtin_updater);
UpdaterSettings current_updater_settings();

inline constexpr std::chrono::seconds kFeedTimeout{30};
inline constexpr std::chrono::minutes kPackageTimeout{10};
inline constexpr std::size_t kMaxFeed = 1u << 20;
inline constexpr std::uint64_t kMaxPackage = 1024ull * 1024 * 1024;

// One GET over HTTPS (no redirects to other schemes, certificates checked); the body on 200.
// Awaited on the HTTP thread.
Task<Result<std::string>> fetch_text(UpdaterSettings s, std::string url, std::chrono::milliseconds timeout,
                                     std::size_t max_body);

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk)> progress;
  std::function<void()> finished;
};
// Downloads `url` into `to` (created 0600), reporting its progress. The chunks are written to
// the file as they arrive, on the HTTP thread (the events are called there too).
Task<Status> download_file(UpdaterSettings s, std::string url, std::filesystem::path to, DownloadEvents events);

// The releases found by checks, by handle, until installed or the process ends.
class PendingUpdates {
 public:
  std::uint64_t add(Release r);
  std::optional<Release> get(std::uint64_t rid) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Release> releases_;
};
PendingUpdates& pending_updates();

// The check: the feed read and compared with `current`; the update record or null. A newer
// release's record says whether the copy in `install_dir` may install it (check_install_location).
Task<Result<Json>> check_for_update(UpdaterSettings s, std::string current, PendingUpdates& pending,
                                    std::filesystem::path install_dir);

// Download and signature check into a private temporary file, then staging beside the installed
// program. `before_commit` is awaited last (the quit path); its failure leaves everything as it
// was. The signature check, the staging and the commit run on the blocking pool.
Task<Status> download_verify_install(UpdaterSettings s, Release r, std::filesystem::path install_dir,
                                     DownloadEvents events, std::function<Task<Status>()> before_commit);

}  // namespace orvik::updates
