/*
 * Fetches a feed body over HTTP and keeps the last good one in a small JSON file. A feed name
 * becomes an address in feed_url; the reply passes accept_feed_reply before a caller sees it. The
 * download and the cache are separate steps: the caller parses the body, then decides whether to
 * store it. Failures come back as an empty optional, which callers take as the sign to read the
 * cache.
 */
#include "feeds/fetch.hpp"

#include "accounts/providers.hpp"
#include "common/atomic_store.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "keychain/key_store.hpp"
#include "platform/folders.hpp"

namespace orvik::feeds {

accounts::HttpRequest build_feed_request(std::string_view url, std::string_view version) {
  accounts::HttpRequest r;
  r.url = std::string(url);
  r.headers = {{"User-Agent", "Orvik/" + std::string(version)}};
  r.max_redirects = kFeedMaxRedirects;
  return r;
}

std::optional<std::string> accept_feed_reply(int status, std::string body) {
  if (status < 200 || status > 299) return std::nullopt;
  if (!utf8_valid(body)) return std::nullopt;
  return body;
}

// Despite the name, this neither reads nor writes the cache. The strings are taken by value so
// that the coroutine frame owns them across the await.
Task<std::optional<std::string>> fetch_with_cache(std::string url, std::string version, std::chrono::seconds timeout,
                                                  std::uint64_t cap) {
  accounts::HttpOptions options;
  options.time_limit = timeout;
  options.max_body = static_cast<std::size_t>(cap);
  auto request = build_feed_request(url, version);
  auto reply = co_await accounts::http_request(std::move(request), std::move(options));
  if (!reply) co_return std::nullopt;
  co_return accept_feed_reply(reply->status, std::move(reply->body));
}

// The body is stored as one JSON string, not as nested JSON, so a cached feed goes through the
// same strict parser as a fresh one.
std::string serialize_cache_file(const CacheFile& c) {
  return to_compact(Json{{"fetched_at", c.fetched_at}, {"raw", c.raw}});
}

std::optional<CacheFile> parse_cache_file(std::string_view text) {
  auto j = parse_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto at = j->find("fetched_at");
  auto raw = j->find("raw");
  if (at == j->end() || raw == j->end() || !at->is_number() || !raw->is_string()) return std::nullopt;
  return CacheFile{at->get<double>(), raw->get<std::string>()};
}

std::filesystem::path feed_cache_path(std::string_view name) { return platform::app_data_file(name); }

std::optional<CacheFile> read_feed_cache(std::string_view name) {
  auto text = read_file(feed_cache_path(name));
  if (!text || !utf8_valid(*text)) return std::nullopt;
  return parse_cache_file(*text);
}

void write_feed_cache(std::string_view name, std::string_view body) {
  (void)write_text_atomic(feed_cache_path(name), serialize_cache_file({unix_seconds_f64(), std::string(body)}));
}

// This reads the key store, so the feeds call it through on_blocking.
std::vector<std::string> configured_providers() {
  std::vector<std::string> out;
  for (const auto& [id, set] : keychain::key_statuses().statuses)
    if (set) out.push_back(id);
  return out;
}

std::optional<std::string> feed_url(std::string_view feed) {
  auto base = accounts::feed_base(feed);
  if (!base) return std::nullopt;
  return *base + "/" + std::string(feed) + ".json";
}

}  // namespace orvik::feeds
