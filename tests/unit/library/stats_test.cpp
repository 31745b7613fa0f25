/*
 * Checks the figures build_stats gathers from a library: costs, counts, times and rating quality,
 * drawn from metadata, production and polish summaries and the ratings store. Library files must
 * be in place before stats_of is called, as it reads them all in that one call. Books whose own
 * mode is a polish mode go to the polish lists and stay out of the translation ones, though the
 * overall totals take both. Absent or unusable values turn into null, zero or an unknown group, or
 * drop out, without stopping the summary.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/stats.hpp"
#include "library_fixture.hpp"

using namespace orvik;
using namespace orvik::library;

namespace {

// Going through to_json lets the checks cover field names, field order and number format too.
Json stats_of(const test::Library& lib) { return to_json(build_stats(lib.db())); }

void book(const test::Library& lib, const std::string& id, const std::string& meta, const std::string& summary) {
  lib.add_book(id, meta);
  // An empty summary text means no file at all, not an empty file.
  if (!summary.empty()) lib.file(id, "production_summary.json", summary);
}

}  // namespace

TEST(Stats, EmptyLibraryGivesTheEmptySummaryInFieldOrder) {
  test::Library lib;
  lib.add_book("0000000000aa");  // meta.json but no summary: not counted anywhere
  lib.file("0000000000aa", "production_summary.json", "{broken");
  Json s = stats_of(lib);
  ASSERT_EQ(s.size(), 34u);
  EXPECT_EQ(s.begin().key(), "books_translated");
  EXPECT_EQ((--s.end()).key(), "books_rated");
  EXPECT_EQ(s["books_translated"], 0);
  EXPECT_EQ(s["avg_cost_usd"], 0.0);
  EXPECT_TRUE(s["cheapest_book"].is_null());
  EXPECT_TRUE(s["priciest_book"].is_null());
  EXPECT_TRUE(s["by_language"].empty());
  // A state path in a folder that does not exist gives the same text as a library with nothing to
  // count, not an error.
  EXPECT_EQ(to_compact(to_json(build_stats(lib.root() / "missing" / "state.db"))), to_compact(s));
}

TEST(Stats, CostsModelsMonthsAndPolishModeBooks) {
  test::Library lib;
  // Two realtime books on one model (one with blanks around the id), one batch book, one polish-mode
  // book whose production cost feeds the polish list, one unpriced book.
  book(lib, "0000000000a1", R"({"title":"A","target_language":"French"})",
       R"({"mode":"standard","model":" m/one ","model_label":"One","cost_usd":1.0,"glossary_cost_usd":0.5,)"
       R"("cost_estimate_usd":1.0,"finished_at":1735689599.9,"started_at":1735689000,"translatable_chapters":50,)"
       R"("total_chapters":40,"usage_by_model":{"m/one":{"prompt_tokens":10,"completion_tokens":5}},"cache_savings_usd":-1.25})");
  book(lib, "0000000000a2", R"({"title":"B","target_language":"   "})",
       R"({"mode":"standard","model":"m/one","cost_usd":2.0,"cost_estimate_usd":2.5,"finished_at":1735689600,)"
       R"("started_at":1735689500,"translatable_chapters":3,"glossary_usage_by_model":{"x":{"prompt_tokens":-1,"completion_tokens":7}}})");
  book(lib, "0000000000a3", R"({"title":"C","target_language":"French"})",
       R"({"mode":"batch","model":"gpt-4o","cost_usd":0,"finished_at":0})");
  book(lib, "0000000000a4", R"({"target_language":"German"})",
       R"({"mode":"polish-batch","model":"m/two","cost_usd":0.75,"finished_at":"2025-01-01"})");
  book(lib, "0000000000a5", R"({"title":"E"})", R"([1,2])");

  Json s = stats_of(lib);
  EXPECT_EQ(s["books_translated"], 5);
  // Only E is unpriced: its array summary still counts as a book but holds no cost. The 0 of C is
  // a price.
  EXPECT_EQ(s["books_unpriced"], 1);
  EXPECT_DOUBLE_EQ(s["total_cost_usd"].get<double>(), 1.5 + 2.0 + 0 + 0.75);
  // C's 0 takes part in the average over four priced books, 4.25 / 4 = 1.0625, yet it is not
  // picked as the cheapest below.
  EXPECT_DOUBLE_EQ(s["avg_cost_usd"].get<double>(), 4.25 / 4);
  // The polish-mode book is priced and untitled: it is found by its folder name.
  EXPECT_EQ(to_compact(s["cheapest_book"]), R"({"title":"0000000000a4","cost_usd":0.75})");
  EXPECT_EQ(to_compact(s["priciest_book"]), R"({"title":"B","cost_usd":2.0})");
  EXPECT_EQ(to_compact(s["cost_by_model"]),
            R"([{"model":"gpt-4o","books":1,"total_usd":0.0,"avg_usd":0.0},{"model":"m/one","books":2,"total_usd":3.5,"avg_usd":1.75}])");
  // The polish-mode book feeds only the polish list, without an estimate error.
  EXPECT_EQ(to_compact(s["polish_cost_by_model"]), R"([{"model":"m/two","books":1,"total_usd":0.75,"avg_usd":0.75}])");
  EXPECT_TRUE(s["polish_estimate_error_by_model"].empty());
  // (1.5-1)/1 = +50 %, (2-2.5)/2.5 = -20 %: the median of two is their mean.
  EXPECT_EQ(to_compact(s["estimate_error_by_model"]), R"([{"model":"m/one","books":2,"median_pct":15.0}])");
  EXPECT_EQ(to_compact(s["model_labels"]), R"([{"model":"m/one","label":"One"}])");
  EXPECT_EQ(to_compact(s["by_model"]), R"([{"key":"gpt-4o","count":1},{"key":"m/one","count":2}])");
  // The part before the slash is the provider; gpt-4o has no slash and is counted under openai.
  EXPECT_EQ(to_compact(s["by_provider"]), R"([{"key":"m","count":2},{"key":"openai","count":1}])");
  EXPECT_EQ(to_compact(s["by_mode"]), R"([{"key":"batch","count":1},{"key":"standard","count":2}])");
  // Languages cover all five books, unlike the model and mode counts. B's blank language and E's
  // absent one share Unknown.
  EXPECT_EQ(to_compact(s["by_language"]), R"([{"key":"French","count":2},{"key":"German","count":1},{"key":"Unknown","count":2}])");
  // A tenth of a second before 2025 is December; 0 is "unknown"; a text time gives no month.
  EXPECT_EQ(to_compact(s["cost_by_month"]),
            R"([{"month":"2024-12","cost_usd":1.5,"books":1},{"month":"2025-01","cost_usd":2.0,"books":1},{"month":"unknown","cost_usd":0.0,"books":1}])");
  EXPECT_EQ(s["batch_books"], 1);
  EXPECT_EQ(s["batch_translate_cost_usd"], 0.0);
  // A has both counts and adds its total of 40, not the 50; B has only the translatable count of
  // 3.
  EXPECT_EQ(s["total_chapters"], 40 + 3);
  // B's -1 prompt tokens are ignored, which leaves A's 10. Completion tokens join translation and
  // glossary use: 5 + 7 = 12.
  EXPECT_EQ(s["total_prompt_tokens"], 10);
  EXPECT_EQ(s["total_completion_tokens"], 12);
  EXPECT_DOUBLE_EQ(s["total_cache_savings_usd"].get<double>(), -1.25);
  EXPECT_DOUBLE_EQ(s["total_glossary_cost_usd"].get<double>(), 0.5);
  ASSERT_EQ(s["time_by_mode"].size(), 1u);
  EXPECT_EQ(s["time_by_mode"][0]["mode"], "standard");
  EXPECT_EQ(s["time_by_mode"][0]["books"], 2);
  // A ran for 599.9 seconds and B for 100, so the mean is 699.9 / 2. C has no start time and is
  // left out.
  EXPECT_NEAR(s["time_by_mode"][0]["avg_seconds"].get<double>(), 349.95, 1e-6);
}

TEST(Stats, PolishSummaryRatingsAndIntensity) {
  test::Library lib;
  book(lib, "0000000000b1", R"({"title":"P","target_language":"Swedish"})",
       R"({"mode":"standard","model":"m/one","cost_usd":1})");
  lib.file("0000000000b1", "polish_summary.json",
           R"({"mode":"polish","model":"m/pol","model_label":"Pol","intensity":"Thorough","cost_usd":0.4,"cost_estimate_usd":0.5,)"
           R"("started_at":100,"finished_at":160})");
  lib.file("0000000000b1", "T (Polished).epub", "x");
  book(lib, "0000000000b2", R"({"title":"Q","target_language":"Norwegian"})", R"({"model":"m/one"})");
  lib.file("0000000000b2", "polish_summary.json", R"({"model":"m/pol","cost_usd":0.2})");
  lib.file("0000000000b2", "Q (Polished).epub", "x");
  test::write_text(lib.root() / "ratings.json", R"({
    "0000000000b1":{"translate":{"rating":"good","rated_at":1},"polish":{"rating":"very_good","rated_at":1}},
    "0000000000b2":{"translate":{"rating":"Good","rated_at":1},"polish":{"rating":"bad","rated_at":1,"model":"x","target_language":"L"}}})");
  Json s = stats_of(lib);
  // Q has a polish cost but no translation cost, so it is partly unpriced, and its 0.2 still
  // enters the average below.
  EXPECT_EQ(s["books_partly_unpriced"], 1);
  EXPECT_EQ(s["books_unpriced"], 0);
  EXPECT_DOUBLE_EQ(s["avg_cost_usd"].get<double>(), (1.4 + 0.2) / 2);
  ASSERT_EQ(s["polish_cost_by_model"].size(), 1u);
  EXPECT_EQ(s["polish_cost_by_model"][0]["books"], 2);
  EXPECT_NEAR(s["polish_cost_by_model"][0]["avg_usd"].get<double>(), 0.3, 1e-12);
  ASSERT_EQ(s["polish_estimate_error_by_model"].size(), 1u);
  // Only P has an estimate: (0.4 - 0.5) / 0.5 is -20 %.
  EXPECT_NEAR(s["polish_estimate_error_by_model"][0]["median_pct"].get<double>(), -20, 1e-9);
  EXPECT_EQ(to_compact(s["polish_time_by_mode"]), R"([{"mode":"polish","books":1,"total_seconds":60.0,"avg_seconds":60.0}])");
  EXPECT_EQ(s["books_polished"], 2);
  // The word is put in lower case before grouping, and Q, which names no intensity, goes under
  // unknown.
  EXPECT_EQ(to_compact(s["by_intensity"]), R"([{"key":"thorough","count":1},{"key":"unknown","count":1}])");
  EXPECT_EQ(to_compact(s["model_labels"]), R"([{"model":"m/pol","label":"Pol"}])");
  // "Good" is not a rating word; a rating's own model and language win over the book's.
  EXPECT_EQ(to_compact(s["translate_quality"]),
            R"([{"model":"m/one","language":"Swedish","bad":0,"good":1,"very_good":0,"rated":1,"avg":2.0}])");
  // A rating without its own model takes the book's translation model, here m/one and not the
  // polish model m/pol. The words score 1, 2 and 3, so a single very_good averages 3.0. Q's wrong
  // word costs it only the translate rating; its polish rating still counts.
  EXPECT_EQ(to_compact(s["polish_quality"]),
            R"([{"model":"m/one","language":"Swedish","bad":0,"good":0,"very_good":1,"rated":1,"avg":3.0},)"
            R"({"model":"x","language":"L","bad":1,"good":0,"very_good":0,"rated":1,"avg":1.0}])");
  EXPECT_EQ(s["books_rated"], 2);
}

TEST(Stats, MonthOfIsCivilUtc) {
  // 951782400 is 29 February 2000 and the next value, 86400 seconds later, is 1 March, which tests
  // the leap day of a century year. Times at or below zero have no month.
  for (auto [t, m] : {std::pair{1740787200.0, "2025-03"}, std::pair{951782400.0, "2000-02"}, std::pair{951868800.0, "2000-03"},
                      std::pair{1.0, "1970-01"}, std::pair{-5.0, "unknown"}, std::pair{0.0, "unknown"}})
    EXPECT_EQ(month_of(t), m) << t;
}

// Enough folders to be read on several threads: every book is counted once, with its own files.
TEST(Stats, LargeLibraryCountsEveryFolderOnce) {
  test::Library lib;
  constexpr int kBooks = 90;
  for (int i = 0; i < kBooks; ++i) {
    // Twelve hex digits with leading zeros keep each folder name a valid and distinct book id.
    const std::string id = fmt::format("{:012x}", 0xd0 + i);
    book(lib, id, fmt::format(R"({{"title":"T{}","target_language":"{}"}})", i, i % 2 ? "French" : "German"),
         i % 9 == 8 ? "" : fmt::format(R"({{"mode":"standard","model":"m/{}","cost_usd":{}}})", i % 3, i + 1));
    if (i % 10 == 0) {
      lib.file(id, "polish_summary.json", R"({"model":"m/pol","cost_usd":0.5,"intensity":"light"})");
      lib.file(id, "T (Polished).epub", "x");
    }
  }
  Json s = stats_of(lib);
  // Every ninth folder has no summary: 10 of the 90 are left out.
  EXPECT_EQ(s["books_translated"], 80);
  double cost = 0;
  for (int i = 0; i < kBooks; ++i)
    if (i % 9 != 8) cost += i + 1 + (i % 10 == 0 ? 0.5 : 0);
  // Whole and half amounts are exact in a double, so the sum does not depend on the order in which
  // the books are added.
  EXPECT_DOUBLE_EQ(s["total_cost_usd"].get<double>(), cost);
  // Book 89 would cost more but has no summary, as 89 % 9 = 8, so T88 leads with 88 + 1.
  EXPECT_EQ(to_compact(s["priciest_book"]), R"({"title":"T88","cost_usd":89.0})");
  // T0 costs 1 plus 0.5 for its polish, still below T1 at 2.
  EXPECT_EQ(to_compact(s["cheapest_book"]), R"({"title":"T0","cost_usd":1.5})");
  // Folder 80 has polished copies but no summary.
  EXPECT_EQ(s["books_polished"], 8);
  EXPECT_EQ(to_compact(s["by_intensity"]), R"([{"key":"light","count":8}])");
  // The folders without a summary, 8, 17, 26 and so on, all have i % 3 = 2, so the ten losses fall
  // on m/2 alone: 30 - 10 = 20.
  EXPECT_EQ(to_compact(s["by_model"]), R"([{"key":"m/0","count":30},{"key":"m/1","count":30},{"key":"m/2","count":20}])");
}
