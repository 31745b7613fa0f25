/*
 * Loads, checks and rewrites the JSON store of verdicts on books. Two read paths share one record
 * parser: a lenient one for display, which turns trouble into missing entries, and a strict one
 * for changes, which tells a missing store from an unreadable one because a save follows it. A
 * change checks its words first, then takes the lock, reads the raw document, alters one book's
 * entry and hands the whole document to the saver. Working on the raw document rather than on
 * parsed records is what lets entries the parser rejects survive a save.
 */
#include "library/ratings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "library/book_folder.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

namespace {

// Held from loading to saving, so that two changes at once never lose one another.
std::mutex g_store_lock;

// Accepts or rejects a record as a whole. The two required members must have the right type, while
// an optional member may be absent or null; one of a wrong type, such as a model of 7, rejects the
// record instead of being dropped. The verdict word itself is not checked here, so a word the app
// does not write still loads.
std::optional<Rating> parse_rating(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto rating = v.find("rating");
  auto at = v.find("rated_at");
  if (rating == v.end() || !rating->is_string() || at == v.end() || !at->is_number()) return std::nullopt;
  Rating r{rating->get<std::string>(), at->get<double>(), std::nullopt, std::nullopt};
  for (auto [key, slot] : {std::pair{"model", &r.model}, std::pair{"target_language", &r.target_language}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return r;
}

// The store as it stands on disk: nullopt when it is missing; an error when it exists but is not
// one JSON object in valid UTF-8.
Result<std::optional<Json>> read_store(const fs::path& path) {
  // lstat examines the path itself and does not follow a link, so a dangling symbolic link does
  // not count as a missing store. Only ENOENT gives the empty answer that lets a caller start a
  // new store; after any other failure the read below decides.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<Json>();
  auto text = read_file(path);
  if (!text || !utf8_valid(*text)) return fail(kUnreadableRatings);
  auto doc = parse_lenient(*text);
  if (!doc || !doc->is_object()) return fail(kUnreadableRatings);
  return std::optional<Json>(std::move(*doc));
}

// Writes the store back: the books whose values read as valid in their current form, the others
// (invalid ones, kept for the user to repair) exactly as read.
Status save_store(const fs::path& path, const Json& raw) {
  Json out = Json::object();
  // Valid entries go through parse and serialise, so an older bare record comes out as an object
  // with a "translate" member the first time any book is changed.
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    auto parsed = parse_book_ratings(it.value());
    out[it.key()] = parsed ? to_json(*parsed) : it.value();
  }
  return write_json_store(path, out);
}

}  // namespace

fs::path ratings_path() {
  auto parent = db::parent_of(db::state_db_path());
  return parent ? *parent / kRatingsFile : fs::path(kRatingsFile);
}

std::optional<BookRatings> parse_book_ratings(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // The bare form is recognised only when neither phase key is present, even with a null value.
  // {"rating": "good", "rated_at": 5} becomes a translation verdict with no polish verdict.
  if (value.contains("rating") && !value.contains("translate") && !value.contains("polish")) {
    auto r = parse_rating(value);
    if (!r) return std::nullopt;
    return BookRatings{std::move(r), std::nullopt};
  }
  BookRatings out;
  // A null phase counts as not rated, but one malformed phase rejects the whole entry, its valid
  // sibling included. An object with neither phase is valid and gives an empty BookRatings.
  for (auto [key, slot] : {std::pair{"translate", &out.translate}, std::pair{"polish", &out.polish}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    auto r = parse_rating(*it);
    if (!r) return std::nullopt;
    *slot = std::move(r);
  }
  return out;
}

Json to_json(const Rating& r) {
  Json j = Json::object();
  j["rating"] = r.rating;
  j["rated_at"] = r.rated_at;  // a double: nlohmann keeps ".0" on integral values
  if (r.model) j["model"] = *r.model;
  if (r.target_language) j["target_language"] = *r.target_language;
  return j;
}

Json to_json(const BookRatings& r) {
  Json j = Json::object();
  if (r.translate) j["translate"] = to_json(*r.translate);
  if (r.polish) j["polish"] = to_json(*r.polish);
  return j;
}

// Takes no lock and treats a missing store like a broken one. That is acceptable only because
// nothing is saved from this result; a change must go through read_store, or a broken store would
// be overwritten as if it were empty.
RatingsMap load_ratings(const fs::path& path) {
  RatingsMap out;
  auto text = read_file(path);
  if (!text || !utf8_valid(*text)) return out;
  auto doc = parse_lenient(*text);
  if (!doc || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it)
    if (auto r = parse_book_ratings(it.value())) out[it.key()] = std::move(*r);
  return out;
}

Status check_rating_word(std::string_view rating) {
  if (rating != "very_good" && rating != "good" && rating != "bad") return fail(fmt::format("invalid rating: {}", rating));
  return {};
}

Status check_phase(std::string_view phase) {
  if (phase != "polish" && phase != "translate") return fail(fmt::format("invalid phase: {}", phase));
  return {};
}

Status set_book_rating_entry(const fs::path& path, const std::string& epub_id, const std::string& phase,
                             const std::string& rating, std::optional<std::string> model,
                             std::optional<std::string> target_language, double now) {
  // Both words are checked before the lock and the read, so a refused call leaves the file
  // untouched.
  if (auto s = check_rating_word(rating); !s) return s;
  if (auto s = check_phase(phase); !s) return s;
  std::lock_guard lock(g_store_lock);
  auto store = read_store(path);
  if (!store) return fail(store.error());
  Json raw = store->value_or(Json::object());
  // The other phase's verdict is carried over from the parsed entry. If this book's entry does not
  // parse, the record starts empty and the new verdict replaces that entry.
  BookRatings book;
  if (auto it = raw.find(epub_id); it != raw.end())
    if (auto parsed = parse_book_ratings(*it)) book = std::move(*parsed);
  // A negative clock is stored as 0.
  Rating r{rating, now < 0 ? 0.0 : now, std::move(model), std::move(target_language)};
  (phase == "translate" ? book.translate : book.polish) = std::move(r);
  raw[epub_id] = to_json(book);
  return save_store(path, raw);
}

Status clear_book_rating_entry(const fs::path& path, const std::string& epub_id, const std::string& phase) {
  if (auto s = check_phase(phase); !s) return s;
  std::lock_guard lock(g_store_lock);
  auto store = read_store(path);
  if (!store) return fail(store.error());
  // With no store, or no entry for the book, there is nothing to clear: the call succeeds without
  // writing, so it does not create a file.
  if (!*store) return {};
  Json raw = std::move(**store);
  auto it = raw.find(epub_id);
  if (it == raw.end()) return {};
  auto parsed = parse_book_ratings(*it);
  // An entry that does not read as valid has no verdict to clear; it stays as the user left it.
  if (!parsed) return {};
  (phase == "translate" ? parsed->translate : parsed->polish).reset();
  // Clearing the last verdict removes the book's key, so no empty object stays behind.
  if (!parsed->translate && !parsed->polish) raw.erase(epub_id);
  else raw[epub_id] = to_json(*parsed);
  return save_store(path, raw);
}

Status rate_book(const fs::path& store, const fs::path& folder, const std::string& phase, const std::string& epub_id,
                 const std::string& rating, double now) {
  // Any phase other than "polish" selects the production summary at this point; a wrong word is
  // refused later by set_book_rating_entry, before anything is written.
  auto summary = read_json_file(folder / (phase == "polish" ? "polish_summary.json" : "production_summary.json"));
  auto meta = read_json_file(folder / "meta.json");
  // Trimming serves only to detect blank text. A value with content is stored with its surrounding
  // spaces, while "  " is stored as no value.
  auto untrimmed_if_not_blank = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v || trim_unicode(*v).empty()) return std::nullopt;
    return v;
  };
  return set_book_rating_entry(store, epub_id, phase, rating, untrimmed_if_not_blank(text_member(summary, "model")),
                               untrimmed_if_not_blank(text_member(meta, "target_language")), now);
}

}  // namespace orvik::library
