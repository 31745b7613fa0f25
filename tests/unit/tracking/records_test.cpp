/*
 * Checks the tracking records with tables of cases: how a run's percentage is worked out, how
 * loosely typed JSON becomes a typed record or nothing, how a book's title is found on disk, and
 * how records are written back as JSON. The readers are tested together with the writers: input
 * text is parsed, read, written in compact form and compared as text, so a rejected record shows
 * up as "null". The cases share no state, and the title test builds its files in a temporary
 * folder.
 */
#include "tracking/records.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace orvik::tracking {
namespace {

// Uses completed for succeeded as well, with no failures and the last two fields unset. The result
// is an optional so that it fits straight into a LiveBatchEntry, where absent counts are a case of
// their own.
std::optional<BatchCounts> counts(std::int64_t total, std::int64_t completed) {
  return BatchCounts{total, completed, completed, 0, std::nullopt, std::nullopt};
}

TEST(RunPercent, BatchRuleThenRunRule) {
  using O = std::optional<std::int64_t>;
  struct Case {
    const char* what;
    std::optional<LiveBatchEntry> batch;
    O chapters_done, current, total;
    std::optional<double> percent;
  };
  // The denominator is the batch's total if usable, else the batch row's chapters: counts(0, 4)
  // with 10 chapters gives 4 / 10 = 40. If neither is usable, as with counts(0, 3) and 0 chapters,
  // the run's own figures apply: 2 done of 8 gives 25. There, chapters done goes before the
  // current chapter, which stands in when it is absent. Results are held between 0 and 100.
  const Case cases[] = {
      {"chapters done over chapters", std::nullopt, 3, 5, 12, 25.0},
      {"current chapter without chapters done", std::nullopt, std::nullopt, 5, 12, 500.0 / 12.0},
      {"batch total 0 falls back to the batch row's chapters", LiveBatchEntry{10, counts(0, 4)}, std::nullopt, 1, 99,
       40.0},
      {"batch total wins over the run's figures", LiveBatchEntry{12, counts(10, 4)}, 1, 1, 2, 40.0},
      {"batch total 0 and chapters 12", LiveBatchEntry{12, counts(0, 3)}, std::nullopt, 1, 8, 25.0},
      {"completed beyond total is clamped", LiveBatchEntry{std::nullopt, counts(10, 12)}, std::nullopt, 1, 8, 100.0},
      {"negative completed is clamped", LiveBatchEntry{std::nullopt, counts(10, -3)}, std::nullopt, 1, 8, 0.0},
      {"null counts use the run rule", LiveBatchEntry{10, std::nullopt}, std::nullopt, 5, 8, 62.5},
      {"batch without usable denominator uses the run rule", LiveBatchEntry{0, counts(0, 3)}, 2, 5, 8, 25.0},
      {"negative chapters done", std::nullopt, -2, 5, 8, 0.0},
      {"no chapters", std::nullopt, 3, 5, 0, std::nullopt},
      {"null chapters", std::nullopt, 3, 5, std::nullopt, std::nullopt},
      {"no numerator", std::nullopt, std::nullopt, std::nullopt, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = run_percent(c.batch ? &*c.batch : nullptr, c.chapters_done, c.current, c.total);
    // No percentage and 0 percent are different answers: a run without chapters has none, while a
    // negative numerator gives 0.
    ASSERT_EQ(p.has_value(), c.percent.has_value());
    if (p) {
      EXPECT_DOUBLE_EQ(*p, *c.percent);
    }
  }
}

TEST(BatchCountsRead, WholeRecordOrNothing) {
  struct Case {
    const char* json;
    const char* expected;  // compact JSON form, or "null"
  };
  // One bad field rejects the whole record: 10.0 is not taken as an integer, and
  // 9223372036854775808 is one above the largest signed 64-bit value. checked_at does accept an
  // integer and comes out as 5.0, and unknown keys are ignored. The array form goes by position
  // and needs its fifth element, even if null; the sixth may be left out.
  const Case cases[] = {
      {R"({"total":10,"completed":4,"succeeded":3,"failed":1})",
       R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":null,"started":null})"},
      {R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":5,"started":true,"x":"y"})",
       R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":5.0,"started":true})"},
      {R"({"total":10.0,"completed":4,"succeeded":3,"failed":1})", "null"},
      {R"({"total":10,"completed":4,"succeeded":3})", "null"},
      {R"({"total":10,"completed":4,"succeeded":3,"failed":null})", "null"},
      {R"({"total":10,"completed":4,"succeeded":3,"failed":1,"started":"yes"})", "null"},
      {R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":"now"})", "null"},
      {R"({"total":-1,"completed":4,"succeeded":3,"failed":9223372036854775808})", "null"},
      {R"([10,4,3,1,null])", R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":null,"started":null})"},
      {R"([10,4,3,1])", "null"},
      {R"("10")", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_compact(to_json(read_batch_counts(Json::parse(c.json)))), c.expected);
  }
}

TEST(ProviderHealthRead, StateRequired) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // state must be a string, and a code that is present must be null or a whole number. Unlike the
  // batch counts, the array form may stop after its first element, so ["ok"] is a full record.
  const Case cases[] = {
      {R"({"state":"overloaded","code":503})", R"({"state":"overloaded","code":503,"checked_at":null})"},
      {R"({"state":"ok","code":null,"checked_at":1})", R"({"state":"ok","code":null,"checked_at":1.0})"},
      {R"({"state":5})", "null"},
      {R"({"code":503})", "null"},
      {R"({"state":"ok","code":503.5})", "null"},
      {R"(["ok"])", R"({"state":"ok","code":null,"checked_at":null})"},
      {R"([])", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_compact(to_json(read_provider_health(Json::parse(c.json)))), c.expected);
  }
}

TEST(BookTitle, FromMetaJsonOnly) {
  test::TempDir root;
  test::spit(root / "aaaaaaaaaaaa/meta.json", R"({"title":"Der Zauberberg"})");
  test::spit(root / "bbbbbbbbbbbb/meta.json", R"({"title":42})");
  test::spit(root / "cccccccccccc/meta.json", "not json");
  test::spit(root / "dddddddddddd/meta.json", R"(["title"])");
  // A title one level too high. Ids such as "", "." or "aaaaaaaaaaaa/.." would lead to this file
  // if they were simply joined to the root, so they must give no title.
  test::spit(root / "meta.json", R"({"title":"outside"})");
  EXPECT_EQ(book_title(root.path(), "aaaaaaaaaaaa"), "Der Zauberberg");
  for (const char* id : {"bbbbbbbbbbbb", "cccccccccccc", "dddddddddddd", "eeeeeeeeeeee", "", ".", "..",
                         "../x", "aaaaaaaaaaaa/.."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(book_title(root.path(), std::string(id)), std::nullopt);
  }
  EXPECT_EQ(book_title(root.path(), std::nullopt), std::nullopt);
}

TEST(RecordJson, KeysInOrderEveryKeyPresent) {
  JobRow row;
  row.job_id = "j";
  row.usage_by_model = R"({"m": 1})";
  // JSON has no way to write NaN, so the value has to come out as null.
  row.updated_at = std::numeric_limits<double>::quiet_NaN();
  Json j = to_json(row);
  // Fields that were not set still count towards the size, because they are written as null
  // instead of being left out.
  EXPECT_EQ(j.size(), 20u);
  EXPECT_TRUE(j["usage_by_model"].is_string());  // carried as text, not parsed
  EXPECT_TRUE(j["updated_at"].is_null());        // not finite
  EXPECT_EQ(j["cancelled"], 0);
  EXPECT_EQ(j.begin().key(), "job_id");
  EXPECT_EQ((--j.end()).key(), "extra");

  // Default records pin the number of keys, so adding or dropping a field in a writer shows up
  // here.
  EXPECT_EQ(to_json(ActiveRun{}).size(), 15u);
  EXPECT_EQ(to_json(InterruptedJob{}).size(), 10u);
  EXPECT_EQ(to_json(FinalizedBatch{}).size(), 5u);
  EXPECT_EQ(to_json(ActiveBatch{}).size(), 6u);
  EXPECT_EQ(to_json(ActiveGlossaryChain{}).size(), 5u);
  // Comparing the compact text fixes the key order as well as the values, which a comparison of
  // parsed objects might not.
  EXPECT_EQ(to_compact(to_json(BatchProgress{})),
            R"({"epub_id":"","provider":null,"kind":null,"model":null,"provider_batch_id":null,"status":null,)"
            R"("last_provider_status":null,"last_check_error":null,"total_chapters":null,"updated_at":null,)"
            R"("next_check_at":null,"counts":null,"provider_health":null})");
  EXPECT_EQ(to_compact(to_json(GlossaryChainProgress{})),
            R"({"epub_id":"","status":null,"stage":null,"stage_index":null,"stage_total":null,"stage_plan":null,)"
            R"("provider":null,"model":null,"request_count":null,"submitted_at":null,"next_check_at":null,)"
            R"("last_provider_status":null,"last_check_error":null,"updated_at":null,"counts":null,)"
            R"("chain_cost_usd":null})");
  InterruptedJob ij;
  ij.job_id = "i";
  EXPECT_EQ(to_compact(to_json(ij)),
            R"({"job_id":"i","epub_id":null,"job_kind":null,"target_language":null,"phase_label":null,)"
            R"("current_chapter":null,"total_chapters":null,"updated_at":null,"title":null,"error":null})");
}

}  // namespace
}  // namespace orvik::tracking
