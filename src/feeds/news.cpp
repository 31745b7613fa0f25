/*
 * Turns the news feed into the list of items this installation should show. fetch_news reads the
 * configured providers, downloads the body and hands it to filter_news, which parses the whole
 * document, drops the hidden items, fixes up the rest and sorts them. With no body it filters the
 * cached copy in the same way, against the current time, version and keys. Parsing is all or
 * nothing, while filtering works item by item. The cache holds the raw body, so a provider key
 * added later can reveal items that were already stored.
 */
#include "feeds/news.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "feeds/fetch.hpp"
#include "config/app_config.hpp"

namespace orvik::feeds {

namespace {

// A record member by the reading rules: absent is fine (nullptr), null only where allowed.
struct Reader {
  // A reference: the parsed document must outlive the Reader, and get() returns pointers into it.
  const Json& obj;
  // Set to false by the first bad member and not set back, so read_item can read several members
  // in a row and check once at the end.
  bool ok = true;

  const Json* get(const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  // A null counts as a wrong kind here, unlike in nullable_text: "severity": null spoils the
  // record, while a missing severity keeps the default.
  std::optional<std::string> text(const char* key, bool required) {
    const Json* v = get(key);
    if (!v) {
      if (required) ok = false;
      return std::nullopt;
    }
    if (!v->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  // An optional text that also accepts null (read as absent).
  std::optional<std::string> nullable_text(const char* key) {
    const Json* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  // A language map: an object of texts.
  Json text_map(const char* key) {
    // The map itself is required: when it is missing or null the record fails, even for body,
    // which the visibility filter does not look at.
    const Json* v = get(key);
    if (!v || !v->is_object()) {
      ok = false;
      return Json::object();
    }
    for (const auto& [k, t] : v->items()) {
      if (!t.is_string()) ok = false;
    }
    return *v;
  }
};

// Returning nothing here rejects the whole feed, not just this item, because parse_news_feed stops
// at the first unreadable record.
std::optional<NewsItem> read_item(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Reader r{j};
  NewsItem it;
  it.id = r.text("id", true).value_or("");
  it.published_at = r.text("published_at", true).value_or("");
  it.expires_at = r.nullable_text("expires_at");
  if (auto s = r.text("severity", false)) it.severity = *s;
  if (const Json* p = r.get("providers")) {
    if (!p->is_array()) return std::nullopt;
    for (const auto& id : *p) {
      if (!id.is_string()) return std::nullopt;
      it.providers.push_back(id.get<std::string>());
    }
  }
  it.min_app_version = r.nullable_text("min_app_version");
  it.max_app_version = r.nullable_text("max_app_version");
  it.title = r.text_map("title");
  it.body = r.text_map("body");
  it.link = r.nullable_text("link");
  // Accepted from the document when it is a number, but filter_news overwrites it with the time
  // worked out from published_at.
  if (const Json* e = r.get("published_epoch")) {
    if (!e->is_number()) return std::nullopt;
    it.published_epoch = e->get<double>();
  }
  if (!r.ok) return std::nullopt;
  return it;
}

// Reads exactly two characters as a number. A sign followed by one digit is also taken, so "07"
// gives 7, "+7" gives 7 and "-7" gives -7; callers must do their own range check.
std::optional<int> two_digits(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 2) return std::nullopt;
  if (digit(s[0]) && digit(s[1])) return (s[0] - '0') * 10 + (s[1] - '0');
  if ((s[0] == '+' || s[0] == '-') && digit(s[1])) return s[0] == '-' ? -(s[1] - '0') : s[1] - '0';
  return std::nullopt;
}

// Needs at least four characters, since it indexes without a size check; parse_feed_timestamp
// passes exactly four. A leading sign uses up one place: "2024" gives 2024 and "-001" gives -1.
std::optional<std::int64_t> four_digit_year(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::int64_t v = 0;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  for (; i < 4; ++i) {
    if (!digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

Json NewsItem::to_json() const {
  return Json{{"id", id},
              {"published_at", published_at},
              {"expires_at", opt_json(expires_at)},
              {"severity", severity},
              {"providers", providers},
              {"min_app_version", opt_json(min_app_version)},
              {"max_app_version", opt_json(max_app_version)},
              {"title", title},
              {"body", body},
              {"link", opt_json(link)},
              {"published_epoch", published_epoch}};
}

Json NewsFetchResult::to_json() const {
  Json list = Json::array();
  for (const auto& i : items) list.push_back(i.to_json());
  return Json{{"items", std::move(list)}, {"from_cache", from_cache}, {"fetched_at", fetched_at}};
}

std::optional<NewsFeed> parse_news_feed(std::string_view body) {
  auto j = parse_strict(body);
  if (!j || !j->is_object()) return std::nullopt;
  NewsFeed feed;
  if (auto s = j->find("schema"); s != j->end()) {
    // The range is checked before narrowing to 32 bits. Without it 4294967297 would wrap to 1 and
    // pass as the supported schema. A missing schema stays 0, which filter_news refuses.
    auto v = json_u64(*s);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    feed.schema = static_cast<std::uint32_t>(*v);
  }
  if (auto items = j->find("items"); items != j->end()) {
    if (!items->is_array()) return std::nullopt;
    for (const auto& raw : *items) {
      auto item = read_item(raw);
      if (!item) return std::nullopt;
      feed.items.push_back(std::move(*item));
    }
  }
  return feed;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so the leap day
// falls at the end of the year and month lengths follow one formula. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down. Year
  // -1 then falls in era -1 with yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Gives seconds since 1970. "2024-03-01T06:30:00Z" is day 19783, so 19783 * 86400 + 6 * 3600 + 30
// * 60 = 1709274600.
std::optional<double> parse_feed_timestamp(std::string_view raw) {
  std::string_view s = trim_unicode(raw);
  // This length check covers the fixed positions read below, up to the day at 8 and 9.
  if (s.size() < 10) return std::nullopt;
  auto year = four_digit_year(s.substr(0, 4));
  if (!year || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto month = two_digits(s.substr(5, 2));
  auto day = two_digits(s.substr(8, 2));
  if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  if (s.size() == 10) return static_cast<double>(days * 86400);
  // A time must reach its seconds: "2024-03-01T06:30" has 16 characters and is refused instead of
  // being read as a bare date.
  if (s.size() < 19) return std::nullopt;
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  auto h = two_digits(s.substr(11, 2));
  auto mi = two_digits(s.substr(14, 2));
  auto se = two_digits(s.substr(17, 2));
  // A second of 60 is allowed for leap seconds; it lands on the first second of the next minute.
  if (!h || !mi || !se || *h >= 24 || *mi >= 60 || *se >= 61) return std::nullopt;
  return static_cast<double>(days * 86400 + *h * 3600 + *mi * 60 + *se);
}

// "v1.10.2-beta" gives {1, 10, 2}, as reading stops at the dash. An empty stretch between dots
// counts as 0, so "1..2" gives {1, 0, 2}. Text without a leading digit or dot after the "v"s is no
// version.
std::optional<std::vector<std::uint64_t>> parse_app_version(std::string_view text) {
  std::string_view s = trim_unicode(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
  s = s.substr(0, n);
  if (s.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::uint64_t cur = 0;
  // Runs one step past the end so that the last part is pushed too; the size test comes first, so
  // s[i] is not read there.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(cur);
      cur = 0;
      continue;
    }
    std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests for overflow before multiplying, so an oversized part makes the version unreadable
    // instead of wrapping to a small number.
    if (cur > (UINT64_MAX - digit) / 10) return std::nullopt;
    cur = cur * 10 + digit;
  }
  return parts;
}

// Parts compare as numbers and the shorter version is padded with zeros: 1.10 is above 1.9, and
// 1.2 equals 1.2.0.
std::optional<std::strong_ordering> compare_app_versions(std::string_view a, std::string_view b) {
  auto pa = parse_app_version(a);
  auto pb = parse_app_version(b);
  if (!pa || !pb) return std::nullopt;
  std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

// An item shows from its publishing second up to, but not including, its expiry second. An
// unreadable date hides the item, even when it is the optional expiry.
bool news_item_visible(const NewsItem& item, double now, std::string_view version,
                       const std::vector<std::string>& configured) {
  if (trim_unicode(item.id).empty()) return false;
  auto published = parse_feed_timestamp(item.published_at);
  if (!published || now < *published) return false;
  if (item.expires_at) {
    auto expires = parse_feed_timestamp(*item.expires_at);
    if (!expires || !(now < *expires)) return false;
  }
  auto en = item.title.find("en");
  if (en == item.title.end() || !en->is_string() || trim_unicode(en->get_ref<const std::string&>()).empty()) {
    return false;
  }
  if (item.min_app_version) {
    // When either version is unreadable there is no ordering, and the bound is ignored instead of
    // hiding the item. The upper bound works the same way, and both bounds are inclusive.
    auto c = compare_app_versions(version, *item.min_app_version);
    if (c && *c == std::strong_ordering::less) return false;
  }
  if (item.max_app_version) {
    auto c = compare_app_versions(version, *item.max_app_version);
    if (c && *c == std::strong_ordering::greater) return false;
  }
  // An empty provider list addresses everyone; otherwise one configured provider from the list is
  // enough.
  if (item.providers.empty()) return true;
  for (const auto& p : item.providers)
    if (std::find(configured.begin(), configured.end(), p) != configured.end()) return true;
  return false;
}

std::vector<NewsItem> filter_news(std::string_view body, double now, std::string_view version,
                                  const std::vector<std::string>& configured) {
  auto feed = parse_news_feed(body);
  if (!feed || feed->schema != 1) return {};
  std::vector<NewsItem> out;
  for (auto& item : feed->items) {
    if (!news_item_visible(item, now, version, configured)) continue;
    // The dereference relies on news_item_visible having just parsed the same text, so this must
    // stay after that check.
    item.published_epoch = *parse_feed_timestamp(item.published_at);
    // A link with another scheme is dropped, but the item itself stays. The comparison is
    // case-sensitive.
    if (item.link && !item.link->starts_with("https://")) item.link.reset();
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NewsItem& a, const NewsItem& b) { return a.published_epoch > b.published_epoch; });
  return out;
}

Task<NewsFetchResult> fetch_news() {
  const std::string version = config::app_version();
  auto read_keys = [] { return configured_providers(); };
  auto configured = co_await on_blocking(std::move(read_keys));
  std::optional<std::string> body;
  if (auto url = feed_url("news")) body = co_await fetch_with_cache(*url, version, kFeedTimeout, kNewsCap);
  double now = unix_seconds_f64();
  NewsFetchResult r;
  // Once a body has arrived the cache is not consulted: an unreadable body or another schema gives
  // an empty list with from_cache false. fetch_provider_status differs here and falls back to its
  // cache.
  if (body) {
    // Only a feed this version can read replaces the last good copy: a body of another schema
    // would leave nothing to show offline.
    if (auto feed = parse_news_feed(*body); feed && feed->schema == 1) {
      // Capturing by reference works because body lives in this coroutine's frame, which stays
      // suspended until the write is done.
      auto keep = [&body] { write_feed_cache(kNewsCache, *body); };
      co_await on_blocking(std::move(keep));
    }
    r.items = filter_news(*body, now, version, configured);
    r.from_cache = false;
    r.fetched_at = now;
    co_return r;
  }
  // Stays true even when no cache can be read; the result is then an empty list with fetched_at 0.
  r.from_cache = true;
  auto read_cache = [] { return read_feed_cache(kNewsCache); };
  if (auto cached = co_await on_blocking(std::move(read_cache))) {
    r.items = filter_news(cached->raw, now, version, configured);
    r.fetched_at = cached->fetched_at;
  }
  co_return r;
}

}  // namespace orvik::feeds
