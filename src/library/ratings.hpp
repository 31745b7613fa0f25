#pragma once
// The user's verdicts on a book's translation and polish, kept in `ratings.json` in the library
// root: one object from book id to {translate, polish}, each a Rating.
//
// Changes load, change and save the store under one process-wide lock. A store that exists but
// cannot be read as a whole is never replaced: the change is refused. Entries that the reader
// skipped as invalid are written back exactly as they stood.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::library {

struct Rating {
  std::string rating;  // "bad", "good" or "very_good" when set by the app; any text when read
  double rated_at = 0;
  std::optional<std::string> model;
  std::optional<std::string> target_language;
};

struct BookRatings {
  std::optional<Rating> translate;
  std::optional<Rating> polish;
};

using RatingsMap = std::map<std::string, BookRatings>;

inline constexpr const char* kRatingsFile = "ratings.json";
inline constexpr const char* kUnreadableRatings =
    "Your ratings file (ratings.json) could not be read, so it was left untouched. Move it aside or "
    "repair it, then rate again.";

// `ratings.json` in the library root; the relative name when the state database has no parent.
std::filesystem::path ratings_path();

// Never fails: a missing or broken store gives no entries, an invalid record no entry for its book.
RatingsMap load_ratings(const std::filesystem::path& path);

// One value of the store: a BookRatings, or the older bare Rating (read as the translation verdict).
std::optional<BookRatings> parse_book_ratings(const Json& value);
Json to_json(const Rating& r);
Json to_json(const BookRatings& r);

Status check_rating_word(std::string_view rating);
Status check_phase(std::string_view phase);

// Load-change-save of one verdict in the store at `path`; `now` is the clock in Unix seconds.
Status set_book_rating_entry(const std::filesystem::path& path, const std::string& epub_id, const std::string& phase,
                             const std::string& rating, std::optional<std::string> model,
                             std::optional<std::string> target_language, double now);
Status clear_book_rating_entry(const std::filesystem::path& path, const std::string& epub_id,
                               const std::string& phase);

// Gathers the model (from the phase's summary) and the target language (from meta.json) of the
// book folder and sets the verdict.
Status rate_book(const std::filesystem::path& store, const std::filesystem::path& folder, const std::string& phase,
                 const std::string& epub_id, const std::string& rating, double now);

}  // namespace orvik::library
