/*
 * Checks the mapping from model names to providers and three reads of job_state: spending per
 * provider, the details of one job and the list of interrupted jobs. The mapping is tested alone
 * first, since the spending test depends on it to decide which rows belong to a provider. The
 * reads run on databases filled with rows that each break or meet one condition, so a wrong total
 * or list points to the rule involved. They treat a missing database or table differently, and the
 * tests fix that behaviour for the spending and details reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/details.hpp"
#include "db/run_lists.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
using testing::StartsWith;
namespace fs = std::filesystem;

TEST(ProviderOfModel, Table) {
  struct Case {
    const char* model;
    const char* provider;
  };
  // Names are trimmed of Unicode white space and lowercased before matching. Text before the first
  // slash is the provider, with gemini mapped to google, so "openrouter/google/..." stays
  // openrouter and "/model" gives an empty name. Without a slash only a few forms are known: o3
  // matches because a digit follows the o, opus does not, and a bare gemini name is "other".
  // Lowercasing covers full Unicode, where one letter can become two code points.
  const Case cases[] = {
      {"claude-sonnet-5", "anthropic"},
      {"  CLAUDE-Sonnet-5\t", "anthropic"},
      {"\u3000claude-sonnet-5\u2003", "anthropic"},
      {"anthropic", "anthropic"},
      {"gpt-4.1", "openai"},
      {"o3", "openai"},
      {"O4-mini", "openai"},
      {"o", "other"},
      {"opus", "other"},
      {"gemini/gemini-3.8-flash", "google"},
      {"Google/gemini-pro", "google"},
      {"gemini-2.5-pro", "other"},
      {"mistral/mistral-large-latest", "mistral"},
      {"DeepSeek/deepseek-v4-pro", "deepseek"},
      {"openrouter/google/gemini-2.5-flash", "openrouter"},
      {"/model", ""},
      {"", "other"},
      {"   ", "other"},
      {"ΣΑΣ/x", "σας"},  // the final form of sigma at the end of a word
      {"İ/x", "i\u0307"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_of_model(c.model), c.provider) << c.model;
}

TEST(SpendSince, SumsPricedRowsOfTheProvider) {
  test::TempDir dir;
  auto db = test::make_state_db(
      dir / "state.db",
      "INSERT INTO job_state (job_id, model, cost_usd, status, updated_at) VALUES"
      " ('a', 'claude-sonnet-5', 1.5, 'complete', 100.0),"
      " ('b', 'claude-opus-5', 0.5, 'running', 150.0),"
      " ('c', 'gpt-4.1', 2.0, 'complete', 200.0),"
      " ('d', 'claude-sonnet-5', NULL, 'failed', 100.0),"
      " ('e', 'claude-sonnet-5', NULL, 'running', 100.0),"
      " ('f', 'claude-sonnet-5', NULL, NULL, 100.0),"
      " ('g', 'claude-sonnet-5', 9.0, 'complete', 99.9),"
      " ('h', 'claude-sonnet-5', 9.0, 'complete', NULL),"
      " ('i', 'claude-sonnet-5', 3, 'complete', 100.0),"
      " ('j', x'00', 1.0, 'complete', 100.0),"
      " ('k', 'gemini/gemini-3.8-flash', 0.25, 'complete', 100.0),"
      " ('l', 'gemini-2.5-pro', 0.75, 'complete', 100.0);");
  // The cutoff is inclusive, so rows at exactly 100.0 count, while g at 99.9 and h without a time
  // are left out. Rows a, b and i make up the sum; b is still running, but it has a cost and so
  // counts.
  auto s = spend_since(db, "anthropic", 100.0);
  EXPECT_DOUBLE_EQ(s.spent_since, 1.5 + 0.5 + 3.0);
  EXPECT_EQ(s.counted_jobs, 3u);
  EXPECT_EQ(s.unattributed_jobs, 2u);  // d (failed) and f (no status); e is running; j unreadable
  auto g = spend_since(db, "google", 100.0);
  EXPECT_DOUBLE_EQ(g.spent_since, 0.25);
  EXPECT_EQ(g.counted_jobs, 1u);
  // Still 2, from the same rows d and f, although both name claude models. Jobs without a price
  // are counted across providers, not only for the one asked about.
  EXPECT_EQ(g.unattributed_jobs, 2u);
  // The provider argument has to be in the lowercase form that provider_of_model returns; it is
  // compared as given and never normalized.
  EXPECT_EQ(spend_since(db, "Anthropic", 100.0).counted_jobs, 0u);

  // The result has no error state, so a missing file and a missing table both read as zero
  // spending.
  for (const fs::path& p : {dir / "absent.db", test::make_state_db(dir / "bare.db", "", test::Schema::None)}) {
    auto z = spend_since(p, "anthropic", 0.0);
    EXPECT_EQ(z.spent_since, 0.0);
    EXPECT_EQ(z.counted_jobs + z.unattributed_jobs, 0u);
  }
}

TEST(JobDetails, RowNoRowAndErrors) {
  test::TempDir dir;
  auto db = test::make_state_db(
      dir / "state.db",
      "INSERT INTO job_state (job_id, epub_id, target_language, model, mode, glossary_mode, provider, error, extra, "
      "status, phase, phase_label, provider_batch_id, submitted_at, finished_at, total_chapters, current_chapter, "
      "cost_usd, updated_at) VALUES ('j', 'abcdefabcdef', 'fr', 'gpt-4.1', 'realtime', 'auto', 'openai', NULL, "
      "'{\"a\": 1}', 'complete', 'done', 'Done', NULL, 10, 20.5, 9, 9, 1.25, 21);");
  auto r = load_job_details(db, "j");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(to_compact(**r),
            R"({"epub_id":"abcdefabcdef","target_language":"fr","model":"gpt-4.1","mode":"realtime",)"
            R"("glossary_mode":"auto","provider":"openai","error":null,"extra":"{\"a\": 1}","status":"complete",)"
            R"("phase":"done","phase_label":"Done","provider_batch_id":null,"submitted_at":10.0,"finished_at":20.5,)"
            R"("total_chapters":9,"current_chapter":9,"cost_usd":1.25})");
  EXPECT_EQ(load_job_details(db, "none").value(), std::nullopt);
  // A missing file means no such job, but a database without the table is an error here, unlike in
  // spend_since.
  EXPECT_EQ(load_job_details(dir / "absent.db", "j").value(), std::nullopt);
  auto bare = test::make_state_db(dir / "bare.db", "", test::Schema::None);
  EXPECT_THAT(load_job_details(bare, "j").error(), StartsWith("no such table: job_state in SELECT epub_id"));
}

// Listed are interrupted runs, newest update first and those without a time last: 30, 22, null.
// The sample is left out for its kind, although at 40 it is newer than the others, and the
// dismissed run for its status.
TEST(InterruptedJobs, OrderTitlesAndLiveExclusions) {
  test::TempDir dir;
  // A batch row that is still live hides its run, as ready_to_finalize and cancelling do for rtf
  // and canc, whereas a finalized one does not hide fin. The last batch row has a null job_id on
  // purpose: in SQL, NOT IN over a set containing NULL is never true, so an exclusion written that
  // way without a null check would empty the list.
  auto db = test::make_state_db(
      dir / "state.db",
      "INSERT INTO job_state (job_id, status, epub_id, job_kind, target_language, phase_label, current_chapter, "
      "total_chapters, updated_at, error) VALUES"
      " ('new', 'interrupted', 'aaaaaaaaaaa1', 'translate', 'de', 'Ch 3', 3, 9, 30.0, 'engine died'),"
      " ('old', 'interrupted', 'aaaaaaaaaaa2', NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      " ('sample', 'interrupted', 'aaaaaaaaaaa1', 'polish_preview', NULL, NULL, NULL, NULL, 40.0, NULL),"
      " ('rtf', 'interrupted', 'aaaaaaaaaaa3', NULL, NULL, NULL, NULL, NULL, 20.0, NULL),"
      " ('canc', 'interrupted', 'aaaaaaaaaaa4', NULL, NULL, NULL, NULL, NULL, 21.0, NULL),"
      " ('fin', 'interrupted', 'aaaaaaaaaaa5', NULL, NULL, NULL, NULL, NULL, 22.0, NULL),"
      " ('dis', 'dismissed', 'aaaaaaaaaaa6', NULL, NULL, NULL, NULL, NULL, 50.0, NULL);"
      "INSERT INTO batch_state (epub_id, job_id, status) VALUES ('aaaaaaaaaaa3', 'rtf', 'ready_to_finalize'),"
      " ('aaaaaaaaaaa4', 'canc', 'cancelling'), ('aaaaaaaaaaa5', 'fin', 'finalized'), ('x', NULL, 'polling');");
  test::spit(dir / "aaaaaaaaaaa1" / "meta.json", R"({"title": "Buch"})");
  auto r = list_interrupted_jobs(db, dir.path());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(to_compact((*r)[0]),
            R"({"job_id":"new","epub_id":"aaaaaaaaaaa1","job_kind":"translate","target_language":"de",)"
            R"("phase_label":"Ch 3","current_chapter":3,"total_chapters":9,"updated_at":30.0,"title":"Buch",)"
            R"("error":"engine died"})");
  EXPECT_EQ((*r)[1]["job_id"], "fin");
  EXPECT_EQ((*r)[2]["job_id"], "old");
  EXPECT_EQ((*r)[2]["updated_at"], nullptr);
}
