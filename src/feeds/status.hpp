#pragma once
// The maker's provider-status document (/status.json): how each provider the user holds a key for
// is doing, tidied for the page, with the last usable document kept on disk.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"

namespace orvik::feeds {

struct ProviderStatus {
  std::string checked_at;
  std::string source;  // kept only when it begins with "https://", else empty
  std::string realtime;
  std::optional<std::string> batch;
  bool combined = false;
  bool readable = true;
  std::optional<std::string> incident;
  Json to_json() const;
};

struct StatusList {
  std::vector<std::pair<std::string, ProviderStatus>> providers;  // sorted by id
  std::string generated_at;
};

// "operational", "degraded" and "outage" unchanged; anything else "unknown".
std::string normalize_status_state(std::string_view text);
// nothing when the document is unusable or not schema 1.
std::optional<StatusList> build_status_list(std::string_view text, const std::vector<std::string>& configured);

struct StatusFetchResult {
  StatusList list;
  bool from_cache = true;
  double fetched_at = 0;
  Json to_json() const;
};

inline constexpr std::uint64_t kStatusCap = 65536;
inline constexpr const char* kStatusCache = "status_cache.json";

// The key store and the cache file are read and written on the blocking pool.
Task<StatusFetchResult> fetch_provider_status();

}  // namespace orvik::feeds
