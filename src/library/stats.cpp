/*
 * Computes the library's statistics from the summaries in its book folders. Folders are listed
 * first, then read in parallel into separate slots, and finally counted one after another into a
 * single Walk. That accumulator holds plain totals and maps keyed by model, mode, month or
 * language, which a closing step turns into sorted rows, averages and medians. Only the reading
 * runs on several threads; the counting shares its state without a lock and depends on folder
 * order for labels and ties. Serialising the result is a separate step that also deals with
 * numbers JSON cannot express.
 */
#include "library/stats.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "db/details.hpp"
#include "db/locations.hpp"
#include "library/book_folder.hpp"
#include "library/ratings.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

namespace {

// JSON has no notation for infinity or NaN, so such a sum or average becomes null.
Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::optional<std::uint64_t> count_member(const std::optional<Json>& doc, std::string_view key) {
  const Json* v = member(doc, key);
  return v ? json_u64(*v) : std::nullopt;
}

struct Sum {
  double total = 0;
  std::uint32_t books = 0;
};

struct Quality {
  std::uint32_t bad = 0, good = 0, very_good = 0;
};

// Every map is ordered by its key as bytes, so each list comes out in its order without a sort.
struct Walk {
  // The plain totals go straight into the summary, while the maps wait for `finish`. Error lists
  // keep each book's percentage because a median cannot be built from a running sum. Quality is
  // keyed by model and language together.
  StatsSummary s;
  std::map<std::string, std::uint32_t> by_language, by_model, by_provider, by_mode, by_intensity, by_month;
  std::map<std::string, double> month_cost;
  std::map<std::string, Sum> cost_by_model, polish_cost_by_model, time_by_mode, polish_time_by_mode;
  std::map<std::string, std::vector<double>> errors, polish_errors;
  std::map<std::string, std::string> labels;
  std::map<std::pair<std::string, std::string>, Quality> translate_quality, polish_quality;
};

// Adds one verdict to its row and tells the caller whether it counted. An unset rating or an
// unknown word returns false before the map is touched, so it creates no empty row.
bool count_rating(std::map<std::pair<std::string, std::string>, Quality>& into, const std::optional<Rating>& r,
                  const std::optional<std::string>& model, const std::string& language) {
  if (!r) return false;
  std::uint32_t Quality::*slot = nullptr;
  if (r->rating == "bad") slot = &Quality::bad;
  else if (r->rating == "good") slot = &Quality::good;
  else if (r->rating == "very_good") slot = &Quality::very_good;
  else return false;
  // What was stored with the rating wins over the book's present data, so a verdict stays with the
  // model it was given for even if the book has since been redone with another. Without either,
  // the row is "unknown".
  std::string row_model = r->model ? *r->model : model ? *model : "unknown";
  std::string row_language = r->target_language ? *r->target_language : language;
  ++(into[{row_model, row_language}].*slot);
  return true;
}

void add_label(Walk& w, const std::optional<Json>& summary) {
  auto model = trimmed_text_member(summary, "model");
  auto label = trimmed_text_member(summary, "model_label");
  // try_emplace keeps the first label seen for a model. Later books do not change it, so folder
  // order decides between differing labels.
  if (model && label) w.labels.try_emplace(*model, *label);
}

// Changes ASCII letters only and ignores the locale, so that "Heavy" and "heavy" are counted under
// one key.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What one book folder holds for the summary: read on any thread, counted in folder order.
struct BookFiles {
  std::string name;  // the folder's name where it is UTF-8, else empty
  std::optional<Json> summary, meta, polish;
  bool polished = false;
};

// One walk of the folder, then only the files it listed and only the members the counts read.
std::optional<BookFiles> read_book(const fs::path& folder) {
  bool meta = false, summary = false, polish = false;
  // The counter sees the remaining entries during the same walk, which spares a second listing of
  // the folder for polished copies.
  PolishedCopyCounter copies;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name == "meta.json") meta = true;
    else if (name == "production_summary.json") summary = true;
    else if (name == "polish_summary.json") polish = true;
    else copies.consider(*it);
  }
  // Both files must be listed before either is opened, so a folder that is not a finished book
  // costs only its listing.
  if (!meta || !summary) return std::nullopt;
  BookFiles b;
  b.summary = read_json_fields(folder / "production_summary.json",
                               {"mode", "model", "model_label", "finished_at", "started_at", "cost_usd", "glossary_cost_usd",
                                "cost_estimate_usd", "cache_savings_usd", "glossary_cache_savings_usd",
                                "translatable_chapters", "total_chapters", "usage_by_model", "glossary_usage_by_model"});
  // The production summary must parse or the book is not counted. The metadata need only exist: if
  // it cannot be read, the book still counts, with its language as "Unknown".
  if (!b.summary) return std::nullopt;
  std::string name = folder.filename().string();
  if (utf8_valid(name)) b.name = std::move(name);
  b.meta = read_json_fields(folder / "meta.json", {"title", "target_language"});
  if (polish)
    b.polish = read_json_fields(folder / "polish_summary.json",
                                {"mode", "model", "model_label", "intensity", "cost_usd", "cost_estimate_usd",
                                 "cache_savings_usd", "started_at", "finished_at", "usage_by_model"});
  b.polished = copies.result().count > 0;
  return b;
}

// Adds one book to the accumulator. It must run on one thread at a time, and the steps build on
// each other: mode decides whether there is a translation model, and model and month decide which
// rows receive the cost.
void count_book(Walk& w, const BookFiles& book, const RatingsMap& ratings) {
  const std::string& name = book.name;
  const std::optional<Json>& summary = book.summary;
  const std::optional<Json>& meta = book.meta;
  const std::optional<Json>& polish = book.polish;
  StatsSummary& s = w.s;
  ++s.books_translated;

  auto mode = trimmed_text_member(summary, "mode");
  // A production summary whose mode starts with "polish" describes polishing, not translation.
  // Such a book is kept out of the translation figures by model, provider, mode and time.
  bool polish_mode = mode && mode->starts_with("polish");

  std::string language = trimmed_text_member(meta, "target_language").value_or("Unknown");
  ++w.by_language[language];

  std::optional<std::string> model = polish_mode ? std::nullopt : trimmed_text_member(summary, "model");
  if (model) {
    ++w.by_model[*model];
    ++w.by_provider[db::provider_of_model(*model)];
  }

  // Each phase counts in its own table, but a book with two verdicts raises books_rated by only
  // one.
  if (auto it = ratings.find(name); it != ratings.end()) {
    bool t = count_rating(w.translate_quality, it->second.translate, model, language);
    bool p = count_rating(w.polish_quality, it->second.polish, model, language);
    if (t || p) ++s.books_rated;
  }

  if (mode && !polish_mode) ++w.by_mode[*mode];

  std::optional<std::string> month;
  if (auto fin = number_member(summary, "finished_at")) {
    month = month_of(*fin);
    ++w.by_month[*month];
  }

  auto polish_cost = number_member(polish, "cost_usd");
  auto polish_model = trimmed_text_member(polish, "model");

  double glossary_cost = number_member(summary, "glossary_cost_usd").value_or(0);
  s.total_glossary_cost_usd += glossary_cost;

  add_label(w, summary);
  if (polish) add_label(w, polish);

  auto cost = number_member(summary, "cost_usd");
  // Polish cost is booked once, under one of two sources: the polish summary if it names both
  // model and cost, else the production summary of a polish run. The second branch requires that
  // the polish summary has no cost, so the same work is not added twice.
  if (polish_model && polish_cost) {
    auto& e = w.polish_cost_by_model[*polish_model];
    e.total += *polish_cost;
    ++e.books;
    auto est = number_member(polish, "cost_estimate_usd");
    // The error is a signed percentage of the estimate: an estimate of 2.00 and a cost of 2.50
    // give +25. An estimate of zero or less is left out because the division would fail or lose
    // its meaning.
    if (est && std::isfinite(*est) && *est > 0 && std::isfinite(*polish_cost))
      w.polish_errors[*polish_model].push_back((*polish_cost - *est) / *est * 100);
  } else if (polish_mode && !polish_cost) {
    auto prod_model = trimmed_text_member(summary, "model");
    if (prod_model && cost) {
      auto& e = w.polish_cost_by_model[*prod_model];
      e.total += *cost;
      ++e.books;
    }
  }

  // With a known translation cost the book's cost is the sum of all three parts: 2.00 translation,
  // 0.50 glossary and 1.00 polish make 3.50. Without it only the polish cost counts, here 1.00,
  // although the glossary's 0.50 has already entered the separate glossary total.
  double book_cost = cost ? glossary_cost + *cost + polish_cost.value_or(0) : polish_cost.value_or(0);
  s.total_cost_usd += book_cost;
  if (month) w.month_cost[*month] += book_cost;

  // Sorts each book into one of three groups: priced, partly unpriced with only a polish cost, or
  // unpriced. The average in `finish` relies on these groups not overlapping.
  if (cost) {
    if (mode && *mode == "batch") {
      s.batch_translate_cost_usd += *cost;
      ++s.batch_books;
    }
    if (model) {
      // The cost per model includes the glossary, and the same sum is compared with the estimate.
      double translation = glossary_cost + *cost;
      auto& e = w.cost_by_model[*model];
      e.total += translation;
      ++e.books;
      auto est = number_member(summary, "cost_estimate_usd");
      if (est && std::isfinite(*est) && *est > 0 && std::isfinite(translation))
        w.errors[*model].push_back((translation - *est) / *est * 100);
    }
    std::string title = trimmed_text_member(meta, "title").value_or(utf8_valid(name) ? name : "");
    // A free book cannot be the cheapest, since only costs above zero qualify. Both comparisons
    // are strict, so on a tie the book counted first stays.
    if (book_cost > 0 && (!s.cheapest_book || s.cheapest_book->cost_usd > book_cost))
      s.cheapest_book = BookCost{title, book_cost};
    if (!s.priciest_book || book_cost > s.priciest_book->cost_usd) s.priciest_book = BookCost{title, book_cost};
  } else if (polish_cost) {
    ++s.books_partly_unpriced;
  } else {
    ++s.books_unpriced;
  }

  s.total_cache_savings_usd += number_member(summary, "cache_savings_usd").value_or(0);
  s.total_cache_savings_usd += number_member(summary, "glossary_cache_savings_usd").value_or(0);
  s.total_cache_savings_usd += number_member(polish, "cache_savings_usd").value_or(0);
  std::uint64_t chapters = count_member(summary, "translatable_chapters").value_or(0);
  // The total caps the translatable count: 12 translatable of 10 in total counts as 10. A missing
  // translatable count gives 0 and is not replaced by the total.
  if (auto total = count_member(summary, "total_chapters"); total && *total < chapters) chapters = *total;
  s.total_chapters += chapters;

  sum_token_usage(s.total_prompt_tokens, s.total_completion_tokens, summary, "usage_by_model");
  sum_token_usage(s.total_prompt_tokens, s.total_completion_tokens, summary, "glossary_usage_by_model");
  sum_token_usage(s.total_prompt_tokens, s.total_completion_tokens, polish, "usage_by_model");

  auto started = number_member(summary, "started_at");
  auto finished = number_member(summary, "finished_at");
  // A start of zero or less is treated as not recorded; otherwise the duration would run from
  // 1970.
  if (started && finished && !polish_mode && *started > 0) {
    double d = *finished - *started;
    // Ends that precede or equal their start are left out, so they neither shorten the total nor
    // lower an average.
    if (std::isfinite(d) && d > 0) {
      s.total_translate_seconds += d;
      auto& e = w.time_by_mode[mode.value_or("unknown")];
      e.total += d;
      ++e.books;
    }
  }
  if (polish) {
    auto pmode = trimmed_text_member(polish, "mode");
    // A polish summary without a mode is still timed, under "unknown". One whose mode does not
    // start with "polish" is not timed, though its cost and tokens have been counted.
    bool eligible = !pmode || pmode->starts_with("polish");
    auto ps = number_member(polish, "started_at");
    auto pf = number_member(polish, "finished_at");
    if (eligible && ps && pf && *ps > 0) {
      double d = *pf - *ps;
      if (std::isfinite(d) && d > 0) {
        s.total_polish_seconds += d;
        auto& e = w.polish_time_by_mode[pmode.value_or("unknown")];
        e.total += d;
        ++e.books;
      }
    }
  }

  // Decided by the polished copies found in the folder, not by the polish summary. Copies without
  // a summary count with intensity "unknown"; a summary without copies does not make a book
  // polished.
  if (book.polished) {
    ++s.books_polished;
    ++w.by_intensity[lower_ascii(trimmed_text_member(polish, "intensity").value_or("unknown"))];
  }
}

std::vector<KeyCount> key_counts(const std::map<std::string, std::uint32_t>& m) {
  std::vector<KeyCount> out;
  out.reserve(m.size());
  for (const auto& [k, n] : m) out.push_back({k, n});
  return out;
}

std::vector<ModelCost> model_costs(const std::map<std::string, Sum>& m) {
  std::vector<ModelCost> out;
  // The average is taken over the books booked in that row, not over the whole library; the test
  // guards the division for a row without books.
  for (const auto& [k, v] : m) out.push_back({k, v.books, v.total, v.books ? v.total / v.books : 0});
  return out;
}

std::vector<ModeTime> mode_times(const std::map<std::string, Sum>& m) {
  std::vector<ModeTime> out;
  for (const auto& [k, v] : m) out.push_back({k, v.books, v.total, v.books ? v.total / v.books : 0});
  return out;
}

std::vector<EstimateError> medians(const std::map<std::string, std::vector<double>>& m) {
  std::vector<EstimateError> out;
  for (const auto& [k, v] : m)
    if (auto e = median_of(k, v)) out.push_back(*e);
  return out;
}

std::vector<QualityRow> quality_rows(const std::map<std::pair<std::string, std::string>, Quality>& m) {
  std::vector<QualityRow> out;
  for (const auto& [k, q] : m) {
    std::uint32_t rated = q.bad + q.good + q.very_good;
    // Bad, good and very good weigh 1, 2 and 3. One bad, two good and one very good give (1 + 4 +
    // 3) / 4 = 2. The average lies between 1 and 3 for a rated row, and 0 stands for no ratings.
    double avg = rated ? (q.bad + 2.0 * q.good + 3.0 * q.very_good) / rated : 0;
    out.push_back({k.first, k.second, q.bad, q.good, q.very_good, rated, avg});
  }
  return out;
}

// Turns the maps into lists and empties the accumulator's summary into the result, so the Walk
// must not be used afterwards. Call it once all books are counted.
StatsSummary finish(Walk& w) {
  StatsSummary& s = w.s;
  s.by_language = key_counts(w.by_language);
  s.by_model = key_counts(w.by_model);
  s.by_provider = key_counts(w.by_provider);
  s.by_mode = key_counts(w.by_mode);
  s.by_intensity = key_counts(w.by_intensity);
  s.by_month = key_counts(w.by_month);
  s.cost_by_model = model_costs(w.cost_by_model);
  s.polish_cost_by_model = model_costs(w.polish_cost_by_model);
  s.time_by_mode = mode_times(w.time_by_mode);
  s.polish_time_by_mode = mode_times(w.polish_time_by_mode);
  s.estimate_error_by_model = medians(w.errors);
  s.polish_estimate_error_by_model = medians(w.polish_errors);
  for (const auto& [m, l] : w.labels) s.model_labels.push_back({m, l});
  // The month counts lead this list. A month whose books all lack a price still gets a row, with
  // cost 0 and its number of books.
  for (const auto& [month, n] : w.by_month) {
    auto it = w.month_cost.find(month);
    s.cost_by_month.push_back({month, it == w.month_cost.end() ? 0 : it->second, n});
  }
  s.translate_quality = quality_rows(w.translate_quality);
  s.polish_quality = quality_rows(w.polish_quality);
  // Partly unpriced books carry a polish cost, so they stay in the divisor.
  if (s.books_translated > s.books_unpriced) s.avg_cost_usd = s.total_cost_usd / (s.books_translated - s.books_unpriced);
  // `s` is a reference into the accumulator, so a plain return would copy every list.
  return std::move(s);
}

// Applies `row` to each element in order; an empty vector gives an empty array, not null.
template <class T, class F>
Json list(const std::vector<T>& v, F row) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(row(e));
  return out;
}

Json key_count_list(const std::vector<KeyCount>& v) {
  return list(v, [](const KeyCount& e) { return Json{{"key", e.key}, {"count", e.count}}; });
}
Json model_cost_list(const std::vector<ModelCost>& v) {
  return list(v, [](const ModelCost& e) {
    return Json{{"model", e.model}, {"books", e.books}, {"total_usd", num(e.total_usd)}, {"avg_usd", num(e.avg_usd)}};
  });
}
Json error_list(const std::vector<EstimateError>& v) {
  return list(v, [](const EstimateError& e) {
    return Json{{"model", e.model}, {"books", e.books}, {"median_pct", num(e.median_pct)}};
  });
}
Json mode_time_list(const std::vector<ModeTime>& v) {
  return list(v, [](const ModeTime& e) {
    return Json{{"mode", e.mode}, {"books", e.books}, {"total_seconds", num(e.total_seconds)}, {"avg_seconds", num(e.avg_seconds)}};
  });
}
Json quality_list(const std::vector<QualityRow>& v) {
  return list(v, [](const QualityRow& e) {
    return Json{{"model", e.model}, {"language", e.language}, {"bad", e.bad}, {"good", e.good},
                {"very_good", e.very_good}, {"rated", e.rated}, {"avg", num(e.avg)}};
  });
}
// Null tells the page that no book qualified, which a cost of 0 could not express.
Json book_cost(const std::optional<BookCost>& b) {
  if (!b) return nullptr;
  return Json{{"title", b->title}, {"cost_usd", num(b->cost_usd)}};
}

}  // namespace

// Adds to the caller's totals without resetting them, so several usage maps can be summed by
// repeated calls. The keys of the map are ignored and only its values are read; an entry that is
// not an object, or a count that does not convert, adds nothing.
void sum_token_usage(std::uint64_t& prompt, std::uint64_t& completion, const std::optional<Json>& doc, const char* key) {
  const Json* map = member(doc, key);
  if (!map || !map->is_object()) return;
  for (const auto& entry : *map) {
    if (!entry.is_object()) continue;
    if (auto it = entry.find("prompt_tokens"); it != entry.end()) prompt += json_u64(*it).value_or(0);
    if (auto it = entry.find("completion_tokens"); it != entry.end()) completion += json_u64(*it).value_or(0);
  }
}

// Takes the values as a copy because sorting reorders them. For an odd count the middle one is the
// median: 10, -5 and 40 give 10. For an even count it is the mean of the middle two: 1, 2, 3 and
// 10 give 2.5.
std::optional<EstimateError> median_of(const std::string& model, std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  double m = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return EstimateError{model, static_cast<std::uint32_t>(n), m};
}

std::string month_of(double unix_seconds) {
  // Undated books share the key "unknown", which sorts after the months because letters follow
  // digits.
  if (!std::isfinite(unix_seconds) || unix_seconds <= 0) return "unknown";
  // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years starting on 0000-03-01).
  auto secs = static_cast<std::int64_t>(std::trunc(std::min(unix_seconds, 9.2e18)));
  // The cap of 9.2e18 above lies just below the largest 64-bit integer; converting a larger double
  // would be undefined. 719468 is the number of days from 0000-03-01 to 1970-01-01. For
  // 1709164800, the start of 2024-02-29, there are 19782 days, so z is 739250, era 5 and doe 8765.
  std::int64_t z = secs / 86400 + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // The year of the era, with leap days taken out before dividing: (8765 - 6) / 365 gives 23, and
  // the day of that year becomes 8765 - 8400 = 365.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years start in March here, so the leap day is the last day of a year and needs no special
  // case. Month 0 is March and 11 is February: day 365 gives 1827 / 153 = 11, hence month 2.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year before, so they need one more: 23 + 2000 + 1 =
  // 2024, and the result is "2024-02".
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}", year, month);
}

// Runs the whole computation for the folder that holds the state database. If that folder is
// unknown or cannot be listed, the result is an empty summary, not an error.
StatsSummary build_stats(const fs::path& state_db) {
  auto root = db::parent_of(state_db);
  if (!root) return {};
  fs::path dir = root->empty() ? fs::path(".") : *root;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  RatingsMap ratings = load_ratings(*root / kRatingsFile);
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_directory(fec) || fec) continue;
    // The paths are collected before any reading, so that each folder has a fixed index for the
    // parallel step.
    folders.push_back(it->path());
  }
  // One slot per folder, sized beforehand: each reader writes only its own element and the vector
  // does not grow meanwhile, so no lock is needed.
  std::vector<std::optional<BookFiles>> books(folders.size());
  read_folders_in_parallel(folders.size(), [&](std::size_t i) { books[i] = read_book(folders[i]); });
  Walk w;
  // Counting follows the listing order whichever reader finished first, so threads do not
  // influence the outcome. Empty slots are folders that held no countable book.
  for (const auto& b : books)
    if (b) count_book(w, *b, ratings);
  return finish(w);
}

// Costs, times and averages pass through `num`, so a total spoiled by a non-finite value arrives
// as null while the counts beside it stay usable.
Json to_json(const StatsSummary& s) {
  return Json{{"books_translated", s.books_translated},
              {"total_cost_usd", num(s.total_cost_usd)},
              {"books_unpriced", s.books_unpriced},
              {"books_partly_unpriced", s.books_partly_unpriced},
              {"avg_cost_usd", num(s.avg_cost_usd)},
              {"cheapest_book", book_cost(s.cheapest_book)},
              {"priciest_book", book_cost(s.priciest_book)},
              {"total_cache_savings_usd", num(s.total_cache_savings_usd)},
              {"cost_by_model", model_cost_list(s.cost_by_model)},
              {"polish_cost_by_model", model_cost_list(s.polish_cost_by_model)},
              {"estimate_error_by_model", error_list(s.estimate_error_by_model)},
              {"polish_estimate_error_by_model", error_list(s.polish_estimate_error_by_model)},
              {"model_labels", list(s.model_labels, [](const ModelLabel& e) { return Json{{"model", e.model}, {"label", e.label}}; })},
              {"batch_translate_cost_usd", num(s.batch_translate_cost_usd)},
              {"batch_books", s.batch_books},
              {"cost_by_month", list(s.cost_by_month, [](const MonthCost& e) {
                 return Json{{"month", e.month}, {"cost_usd", num(e.cost_usd)}, {"books", e.books}};
               })},
              {"total_glossary_cost_usd", num(s.total_glossary_cost_usd)},
              {"total_chapters", s.total_chapters},
              {"total_prompt_tokens", s.total_prompt_tokens},
              {"total_completion_tokens", s.total_completion_tokens},
              {"total_translate_seconds", num(s.total_translate_seconds)},
              {"time_by_mode", mode_time_list(s.time_by_mode)},
              {"total_polish_seconds", num(s.total_polish_seconds)},
              {"polish_time_by_mode", mode_time_list(s.polish_time_by_mode)},
              {"books_polished", s.books_polished},
              {"by_language", key_count_list(s.by_language)},
              {"by_model", key_count_list(s.by_model)},
              {"by_provider", key_count_list(s.by_provider)},
              {"by_mode", key_count_list(s.by_mode)},
              {"by_intensity", key_count_list(s.by_intensity)},
              {"by_month", key_count_list(s.by_month)},
              {"translate_quality", quality_list(s.translate_quality)},
              {"polish_quality", quality_list(s.polish_quality)},
              {"books_rated", s.books_rated}};
}

}  // namespace orvik::library
