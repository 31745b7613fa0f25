#pragma once
// The maker's news feed (/news.json): the document, the item record, the visibility filter for
// this installation (published, not expired, an English title, this version, a provider the user
// holds a key for), and fetch_news with its cache.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"

namespace orvik::feeds {

struct NewsItem {
  std::string id;
  std::string published_at;
  std::optional<std::string> expires_at;
  std::string severity = "notice";
  std::vector<std::string> providers;
  std::optional<std::string> min_app_version;
  std::optional<std::string> max_app_version;
  Json title = Json::object();  // language code → text
  Json body = Json::object();
  std::optional<std::string> link;
  double published_epoch = 0;
  Json to_json() const;
};

struct NewsFeed {
  std::uint32_t schema = 0;
  std::vector<NewsItem> items;
};

// Strict: a repeated key, a value of the wrong kind or a missing required field anywhere makes
// the whole document unreadable.
std::optional<NewsFeed> parse_news_feed(std::string_view body);

// "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DDTHH:MM:SS…" ('T' or a blank; what follows the
// seconds is ignored, so every time reads as UTC).
std::optional<double> parse_feed_timestamp(std::string_view text);
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
// Leading "v"s skipped, the leading run of digits and dots split at the dots.
std::optional<std::vector<std::uint64_t>> parse_app_version(std::string_view text);
// nullopt when either side does not read as a version.
std::optional<std::strong_ordering> compare_app_versions(std::string_view a, std::string_view b);

bool news_item_visible(const NewsItem& item, double now, std::string_view version,
                       const std::vector<std::string>& configured);
// The visible items, newest first (stable for equal times); empty unless the body reads as a
// feed of schema 1.
std::vector<NewsItem> filter_news(std::string_view body, double now, std::string_view version,
                                  const std::vector<std::string>& configured);

struct NewsFetchResult {
  std::vector<NewsItem> items;
  bool from_cache = false;
  double fetched_at = 0;
  Json to_json() const;
};

inline constexpr std::uint64_t kNewsCap = 262144;
inline constexpr const char* kNewsCache = "news_cache.json";

// The key store and the cache file are read and written on the blocking pool.
Task<NewsFetchResult> fetch_news();

}  // namespace orvik::feeds
