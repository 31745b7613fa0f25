/*
 * Turns the feed's text into a release, decides whether it is newer than the running version and
 * builds the record for the page. The steps follow each other: the feed is parsed for one
 * platform, its version is compared by semantic-versioning precedence, and the record is filled
 * from the release that remains. Nothing here touches the network or keeps state. Bad input comes
 * back as a failure text or an empty optional.
 */
#include "updates/release.hpp"

#include <charconv>

#include <fmt/format.h>

namespace orvik::updates {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "0" is a number but "01" is not. A value too large for the type, such as 18446744073709551616,
// gives nullopt instead of wrapping round.
std::optional<unsigned long long> number_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Empty pieces are kept, so "1..3" gives "1", "" and "3", and the checks on each piece can refuse
// the empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// A value that is not a string counts as missing, so a null or a number in the feed never throws
// here.
std::optional<std::string> opt_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata is cut off first because it may itself hold a dash: in "1.2.3+build-5" the
  // search below would otherwise take "5" for a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    // "1.2.3-" must fail here, since an empty `pre` means a plain release further down.
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto a = number_part(core[0]), b = number_part(core[1]), c = number_part(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      // Refusing leading zeros is what lets compare_semver rank numeric identifiers by their
      // length.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above any with them.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    // Numbers are compared as text, so their size has no limit: "9" against "10" is settled by
    // length, "10" against "12" by the characters.
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (nx != ny) {
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers rank lower
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "beta" comes before
  // "beta.2".
  return a.pre.size() <=> b.pre.size();
}

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<Release> parse_feed(std::string_view body, std::string_view platform) {
  // With exceptions switched off, broken JSON gives a discarded value, which the next line tests.
  Json feed = Json::parse(body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return fail("the update feed is not a JSON object");
  Release r;
  auto version = opt_text(feed, "version");
  if (!version) return fail("the update feed gives no version");
  r.version = *version;
  r.notes = opt_text(feed, "notes");
  r.pub_date = opt_text(feed, "pub_date");
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return fail("the update feed lists no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(fmt::format("the update feed has no package for {}", platform));
  }
  auto url = opt_text(*entry, "url");
  auto signature = opt_text(*entry, "signature");
  if (!url || !signature) return fail(fmt::format("the update feed's entry for {} lacks its url or signature", platform));
  if (!url->starts_with("https://")) return fail("the update package is not offered over HTTPS");
  r.url = *url;
  r.signature = *signature;
  // The feed is moved last, because `platforms` and `entry` point into it until the strings have
  // been copied out.
  r.raw = std::move(feed);
  return r;
}

Result<std::optional<Release>> newer_release(Release release, std::string_view current) {
  auto offered = parse_semver(release.version);
  if (!offered) return fail(fmt::format("the update feed's version {} is not a version number", release.version));
  auto running = parse_semver(current);
  if (!running) return fail(fmt::format("the running version {} is not a version number", current));
  // An equal or older version is a success holding an empty optional, so a feed that goes back to
  // an earlier release offers nothing. With 1.2.0-beta.1 running, 1.2.0 counts as newer.
  if (compare_semver(*offered, *running) != std::strong_ordering::greater) return std::optional<Release>{};
  return std::optional<Release>{std::move(release)};
}

Json update_record(std::uint64_t rid, std::string_view current, const Release& r,
                   const std::optional<std::string>& install_blocked) {
  Json j = Json::object();
  j["rid"] = rid;
  j["currentVersion"] = std::string(current);
  j["version"] = r.version;
  // Missing values are written as null, so the page finds the same keys in every record.
  j["date"] = r.pub_date ? Json(*r.pub_date) : Json();
  j["body"] = r.notes ? Json(*r.notes) : Json();
  j["rawJson"] = r.raw;
  j["installBlocked"] = install_blocked ? Json(*install_blocked) : Json();
  return j;
}

}  // namespace orvik::updates
