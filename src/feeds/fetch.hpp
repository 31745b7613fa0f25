#pragma once
// What the two service feeds share: one keyless GET of a feed address (redirects followed, a total
// time limit, a byte cap, strict UTF-8), the cache file that keeps the last good body, and the
// providers the user holds a key for. Nothing here fails or logs: every failure is "nothing".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/http.hpp"

namespace orvik::feeds {

inline constexpr int kFeedMaxRedirects = 10;
inline constexpr std::chrono::seconds kFeedTimeout{10};

// The GET request of a feed: User-Agent "Orvik/<version>", up to 10 redirects in a row.
accounts::HttpRequest build_feed_request(std::string_view url, std::string_view version);
// The body of a 2xx answer when it is valid UTF-8; nothing otherwise.
std::optional<std::string> accept_feed_reply(int status, std::string body);

// The GET itself, awaited on the HTTP thread.
Task<std::optional<std::string>> fetch_with_cache(std::string url, std::string version, std::chrono::seconds timeout,
                                                  std::uint64_t cap);

// news_cache.json / status_cache.json: {"fetched_at":<seconds>,"raw":"<body>"}, compact.
struct CacheFile {
  double fetched_at = 0;
  std::string raw;
};
std::string serialize_cache_file(const CacheFile& c);
// Both fields required (fetched_at a number, raw a string), a repeated key or anything after the
// object refused; other keys ignored.
std::optional<CacheFile> parse_cache_file(std::string_view text);

std::filesystem::path feed_cache_path(std::string_view name);
std::optional<CacheFile> read_feed_cache(std::string_view name);
// Stamped with the time now; replaced atomically; a failure is ignored.
void write_feed_cache(std::string_view name, std::string_view body);

// The provider ids holding a non-empty key; empty when the key store cannot be read.
std::vector<std::string> configured_providers();

// The full address of a feed ("news" → <base>/news.json), or nothing when it has no base.
std::optional<std::string> feed_url(std::string_view feed);

}  // namespace orvik::feeds
