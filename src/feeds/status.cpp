/*
 * Turns the provider-status document into a sorted list of the providers the user has keys for.
 * fetch_provider_status downloads the body and gives it to build_status_list, which checks every
 * entry, then filters and tidies. A body that passes is stored raw and returned. A missing or
 * unusable one leads to the cached copy, which goes through the same function with the current
 * keys.
 */
#include "feeds/status.hpp"

#include <algorithm>

#include "common/time.hpp"
#include "feeds/fetch.hpp"
#include "config/app_config.hpp"

namespace orvik::feeds {

namespace {

// The three required texts must be present as strings. Returning nothing makes build_status_list
// refuse the whole document.
std::optional<ProviderStatus> read_status(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ProviderStatus s;
  auto checked = text("checked_at");
  auto source = text("source");
  auto realtime = text("realtime");
  if (!checked || !source || !realtime) return std::nullopt;
  s.checked_at = *checked;
  s.source = *source;
  s.realtime = *realtime;
  // Each slot points into s, so one loop fills both optional texts. Null and absent both leave the
  // slot empty.
  for (auto [key, slot] : {std::pair{"batch", &s.batch}, std::pair{"incident", &s.incident}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  // Unlike the texts above, null is refused here. An absent flag keeps its default: combined
  // false, readable true.
  for (auto [key, slot] : {std::pair{"combined", &s.combined}, std::pair{"readable", &s.readable}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *slot = it->get<bool>();
  }
  return s;
}

}  // namespace

Json ProviderStatus::to_json() const {
  return Json{{"checked_at", checked_at}, {"source", source},     {"realtime", realtime},
              {"batch", opt_json(batch)}, {"combined", combined}, {"readable", readable},
              {"incident", opt_json(incident)}};
}

Json StatusFetchResult::to_json() const {
  Json list = Json::array();
  // Each provider becomes an [id, status] pair in an array, which carries the sorted order to the
  // page. The member needs this-> because the local list hides it.
  for (const auto& [id, s] : this->list.providers) list.push_back(Json::array({id, s.to_json()}));
  return Json{{"providers", std::move(list)},
              {"generated_at", this->list.generated_at},
              {"from_cache", from_cache},
              {"fetched_at", fetched_at}};
}

// The match is exact, so "Operational" with a capital becomes "unknown".
std::string normalize_status_state(std::string_view text) {
  if (text == "operational" || text == "degraded" || text == "outage") return std::string(text);
  return "unknown";
}

std::optional<StatusList> build_status_list(std::string_view text, const std::vector<std::string>& configured) {
  auto j = parse_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::uint64_t schema = 0;
  if (auto s = j->find("schema"); s != j->end()) {
    auto v = json_u64(*s);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    schema = *v;
  }
  StatusList out;
  if (auto g = j->find("generated_at"); g != j->end()) {
    if (!g->is_string()) return std::nullopt;
    out.generated_at = g->get<std::string>();
  }
  std::vector<std::pair<std::string, ProviderStatus>> all;
  if (auto p = j->find("providers"); p != j->end()) {
    if (!p->is_object()) return std::nullopt;
    // Entries are checked before the filter by key, so one malformed entry makes the document
    // unusable even if the user has no key for that provider.
    for (const auto& [id, entry] : p->items()) {
      auto s = read_status(entry);
      if (!s) return std::nullopt;
      all.emplace_back(id, std::move(*s));
    }
  }
  // A missing schema is still 0 here and is refused like any other number but 1.
  if (schema != 1) return std::nullopt;
  for (auto& [id, s] : all) {
    if (std::find(configured.begin(), configured.end(), id) == configured.end()) continue;
    s.realtime = normalize_status_state(s.realtime);
    // An absent batch state stays absent and does not become "unknown".
    if (s.batch) s.batch = normalize_status_state(*s.batch);
    if (!s.source.starts_with("https://")) s.source.clear();
    out.providers.emplace_back(id, std::move(s));
  }
  std::sort(out.providers.begin(), out.providers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Task<StatusFetchResult> fetch_provider_status() {
  const std::string version = config::app_version();
  auto read_keys = [] { return configured_providers(); };
  auto configured = co_await on_blocking(std::move(read_keys));
  std::optional<std::string> body;
  if (auto url = feed_url("status")) body = co_await fetch_with_cache(*url, version, kFeedTimeout, kStatusCap);
  double now = unix_seconds_f64();
  StatusFetchResult r;
  if (body) {
    // Only a document that builds is stored, so a broken reply cannot replace the last usable
    // copy; control then falls through to the cache.
    if (auto list = build_status_list(*body, configured)) {
      auto keep = [&body] { write_feed_cache(kStatusCache, *body); };
      co_await on_blocking(std::move(keep));
      r.list = std::move(*list);
      r.from_cache = false;
      r.fetched_at = now;
      co_return r;
    }
  }
  auto read_cache = [] { return read_feed_cache(kStatusCache); };
  // Without a usable cache the defaults of StatusFetchResult stand: no providers, from_cache true
  // and fetched_at 0.
  if (auto cached = co_await on_blocking(std::move(read_cache))) {
    if (auto list = build_status_list(cached->raw, configured)) {
      r.list = std::move(*list);
      r.fetched_at = cached->fetched_at;
    }
  }
  co_return r;
}

}  // namespace orvik::feeds
