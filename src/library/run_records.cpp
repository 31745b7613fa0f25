/*
 * Turns the files a run leaves behind into JSON for display. Text records are passed on unparsed,
 * with missing and unreadable kept apart. The exchange log is split into lines, cut to its newest
 * entries and redacted before it leaves. The critic report joins the reviews written before and
 * after a fix by file stem, then sorts and numbers them. One natural order serves both the reports
 * and the translated chapters, so numbers and list order agree.
 */
#include "library/run_records.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/chapter_pack.hpp"
#include "common/utf8.hpp"
#include "library/book_folder.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

namespace {

// Replaces the first occurrence of each placeholder, the id before the error. A pattern may lack
// one, as the glossary occurrences message lacks "{id}"; it is then left as it is.
std::string fill(std::string_view pattern, std::string_view id, std::string_view error) {
  std::string out(pattern);
  for (auto [key, value] : {std::pair{std::string_view("{id}"), id}, std::pair{std::string_view("{error}"), error}})
    if (auto at = out.find(key); at != std::string::npos) out.replace(at, key.size(), value);
  return out;
}

// Walks arrays and objects recursively and replaces strings in place. Iterating an object yields
// its values, so member names are not redacted, and numbers, booleans and nulls stay unchanged.
void redact_all(Json& v, const std::function<std::string(std::string_view)>& redact) {
  if (v.is_string()) v = redact(v.get_ref<const std::string&>());
  else if (v.is_structured())
    for (auto& child : v) redact_all(child, redact);
}

}  // namespace

Result<Json> read_text_record_of(const fs::path& folder, const std::string& epub_id, const TextRecord& r) {
  auto text = read_text_record(folder / r.file);
  // The outer result carries a read failure, the inner optional a missing file. Keeping them apart
  // lets a missing record answer null while an unreadable one still fails with the record's own
  // message.
  if (!text) return fail(fill(r.message, epub_id, text.error()));
  if (*text) return Json(std::move(**text));
  if (r.missing_is_null) return Json(nullptr);
  return fail(fill(r.message, epub_id, "No such file or directory (os error 2)"));
}

// Tests explicit ASCII ranges, so the locale has no influence. As '.' and '/' are not accepted, an
// id can be neither ".." nor a path of several parts.
Status check_log_book_id(std::string_view id) {
  auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (id.empty() || !std::all_of(id.begin(), id.end(), ok)) return fail("invalid book id");
  return {};
}

std::vector<Json> parse_json_lines(std::string_view text) {
  std::vector<Json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Removes the '\r' of a CRLF ending only where a '\n' followed; an unterminated last line is
    // parsed as it stands.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto v = parse_lenient(line);
    // A blank line, a half-written last line or a bare array yields no object and is passed over,
    // so one bad line does not cost the rest of the log.
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

Result<Json> read_exchange_log(const fs::path& path, const std::function<std::string(std::string_view)>& redact) {
  auto text = read_text_record(path);
  if (!text) return fail(fmt::format("could not read the model log: {}", text.error()));
  Json out = Json::array();
  if (!*text) return out;
  auto entries = parse_json_lines(**text);
  // The limit counts parsed objects, not lines: 250 entries give a skip of 50, and entries 50 to
  // 249 are returned in file order. Entries that are cut are not redacted, since they are not
  // returned.
  std::size_t skip = entries.size() > kExchangeLogLimit ? entries.size() - kExchangeLogLimit : 0;
  for (std::size_t i = skip; i < entries.size(); ++i) {
    // Every text member, not only `message`: a provider's error can quote the request's headers.
    redact_all(entries[i], redact);
    out.push_back(std::move(entries[i]));
  }
  return out;
}

// Walks both texts in step, comparing digit runs as numbers and other characters as bytes. It must
// remain a strict ordering, because std::sort and std::stable_sort are called with it.
bool natural_less(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t i2 = i, j2 = j;
      while (i2 < a.size() && digit(a[i2])) ++i2;
      while (j2 < b.size() && digit(b[j2])) ++j2;
      std::string_view x = a.substr(i, i2 - i), y = b.substr(j, j2 - j);
      // Values are compared without converting to an integer, so a run of any length cannot
      // overflow. Leading zeros are dropped; then the longer rest is the larger number, and rests
      // of equal length compare as text. For "ch2" and "ch10" the rests have lengths 1 and 2, so
      // "ch2" comes first. A run of zeros alone becomes empty, the smallest value.
      std::size_t xz = x.find_first_not_of('0'), yz = y.find_first_not_of('0');
      std::string_view xv = xz == std::string_view::npos ? "" : x.substr(xz);
      std::string_view yv = yz == std::string_view::npos ? "" : y.substr(yz);
      if (xv.size() != yv.size()) return xv.size() < yv.size();
      if (xv != yv) return xv < yv;
      // Equal values with different padding still need an order: "ch1" comes before "ch01".
      if (x.size() != y.size()) return x.size() < y.size();
      i = i2, j = j2;
      continue;
    }
    // The cast makes bytes above 127 sort after ASCII whether or not char is signed.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i, ++j;
  }
  // One text is used up, so the one with less left comes first: "ch1" before "ch1a".
  return a.size() - i < b.size() - j;
}

namespace {

// One parsed critic file. The counters cover only entries kept in `issues`, and a severity other
// than the three known words is listed there without being counted.
struct Review {
  std::string chapter_id, decision, decision_reason, critic_model;
  std::uint32_t critical = 0, moderate = 0, minor = 0;
  Json issues = Json::array();
};

std::string text_or_empty(const Json& doc, const char* key) {
  const Json* v = member(&doc, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Review review_of(const Json& doc) {
  Review r{text_or_empty(doc, "chapter_id"), text_or_empty(doc, "decision"), text_or_empty(doc, "decision_reason"),
           text_or_empty(doc, "critic_model")};
  const Json* issues = member(&doc, "issues");
  if (!issues || !issues->is_array()) return r;
  for (const Json& i : *issues) {
    const Json* type = member(&i, "issue_type");
    const Json* severity = member(&i, "severity");
    // An issue without a textual type and severity is skipped on its own; the rest of the review
    // stands.
    if (!type || !type->is_string() || !severity || !severity->is_string()) continue;
    // Glossary violations are left out before counting, so they appear neither in the list nor in
    // the severity figures.
    if (*type == "glossary_violation") continue;
    const Json* span = member(&i, "span");
    r.issues.push_back(Json{{"issue_type", *type},
                            {"severity", *severity},
                            {"explanation", text_or_empty(i, "explanation")},
                            {"span", span && span->is_string() ? *span : Json(nullptr)}});
    if (*severity == "critical") ++r.critical;
    else if (*severity == "moderate") ++r.moderate;
    else if (*severity == "minor") ++r.minor;
  }
  return r;
}

// The stems of the book's translated chapters in natural order.
std::vector<std::string> chapter_stems(const fs::path& chapters) {
  std::vector<std::string> out = TranslatedChapters::open_folder(chapters).ids();
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return natural_less(a, b); });
  return out;
}

}  // namespace

Json read_critic_report(const fs::path& book_folder) {
  // Keyed by file stem, with the review before the fix first and the one after it second. The
  // listing may deliver the two files in either order, and the map makes the later steps
  // independent of it.
  std::map<std::string, std::pair<std::optional<Review>, std::optional<Review>>> by_stem;
  std::error_code ec;
  fs::directory_iterator it(book_folder / "polish_chapters", ec);
  if (ec) return Json::array();
  // An error during the walk ends it, and the reports read so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!utf8_valid(name)) continue;
    bool after = false;
    std::string stem;
    // The cut lengths are those of the suffixes: 18 for ".critic.after.json" and 12 for
    // ".critic.json". Both "ch2.critic.json" and "ch2.critic.after.json" therefore give the stem
    // "ch2". Changing a suffix means changing its number.
    if (name.ends_with(".critic.after.json")) after = true, stem = name.substr(0, name.size() - 18);
    else if (name.ends_with(".critic.json")) stem = name.substr(0, name.size() - 12);
    else continue;
    auto doc = read_json_file(it->path());
    if (!doc) continue;
    // The slot is created only once a document has been read, so each entry of the map holds at
    // least one review. The choice of `main` below dereferences `after` on the strength of this.
    auto& slot = by_stem[stem];
    (after ? slot.second : slot.first) = review_of(*doc);
  }
  std::vector<Json> chapters;
  for (auto& [stem, pair] : by_stem) {
    auto& [before, after] = pair;
    // When only the later review exists, it supplies the main figures and the after_ members stay
    // null; those are filled only when there are two reviews to compare.
    const Review& main = before ? *before : *after;
    bool both = before && after;
    chapters.push_back(Json{{"chapter_id", main.chapter_id},
                            {"decision", main.decision},
                            {"decision_reason", main.decision_reason},
                            {"critic_model", main.critic_model},
                            {"critical", main.critical},
                            {"moderate", main.moderate},
                            {"minor", main.minor},
                            {"issues", main.issues},
                            {"after_critical", both ? Json(after->critical) : Json(nullptr)},
                            {"after_moderate", both ? Json(after->moderate) : Json(nullptr)},
                            {"after_minor", both ? Json(after->minor) : Json(nullptr)},
                            {"after_critic_model", both ? Json(after->critic_model) : Json(nullptr)},
                            {"after_issues", both ? after->issues : Json(nullptr)},
                            {"chapter_number", 0}});
  }
  // Sorts by the id inside the report, not by the file stem. Reports with equal ids keep the stem
  // order of the map.
  std::stable_sort(chapters.begin(), chapters.end(), [](const Json& a, const Json& b) {
    return natural_less(a["chapter_id"].get_ref<const std::string&>(), b["chapter_id"].get_ref<const std::string&>());
  });
  auto stems = chapter_stems(book_folder / "chapters");
  Json out = Json::array();
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const auto& id = chapters[i]["chapter_id"].get_ref<const std::string&>();
    auto at = std::find(stems.begin(), stems.end(), id);
    // With translated chapters ch1, ch2 and ch10, a report for ch10 gets number 3 even if it is
    // the only report. An id with no translated chapter takes its position in this list, so a
    // number may occur twice.
    chapters[i]["chapter_number"] = at != stems.end() ? static_cast<std::size_t>(at - stems.begin()) + 1 : i + 1;
    out.push_back(std::move(chapters[i]));
  }
  return out;
}

}  // namespace orvik::library
