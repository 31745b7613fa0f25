/*
 * Exercises the converters from JSON to batch records, the percent calculation, and the database
 * reads that use such values, comparing results with exact values or exact compact JSON. The first
 * tests call the converters and the percent function directly with tables of cases. The later ones
 * write rows into a database in a temporary folder, pass its path to a read function and check the
 * record that comes back. Each test builds its own databases, so no rows carry over between tests,
 * but inside a test an UPDATE through FixtureDb changes what the next read sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/batch_reads.hpp"
#include "db/run_lists.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
namespace fs = std::filesystem;

namespace {
// Runs JSON text through the converter and back to text. A rejected value comes out as the string
// "null", so one expected string per case covers both acceptance and refusal.
std::string counts_of(const std::string& value) {
  auto c = batch_counts_from_json(Json::parse(value));
  return to_compact(opt_record(c));
}
std::string health_of(const std::string& value) {
  auto h = provider_health_from_json(Json::parse(value));
  return to_compact(opt_record(h));
}
}  // namespace

// The converter is all or nothing: one missing or mistyped field rejects the whole record, and no
// partly filled counts come back.
TEST(BatchRecords, CountsFromObjectsAndArrays) {
  struct Case {
    const char* value;
    const char* record;
  };
  // In objects, key order is free and unknown keys are ignored, but names are case-sensitive and
  // the four numbers must be present as integers. 10.0 and 1e1 are refused although they equal 10,
  // and 9223372036854775808 is refused because it is one above the largest signed 64-bit value. A
  // negative total passes, so range checks fall to the users of the record. Arrays are read by
  // position and need five or six elements: checked_at must be there, if only as null, while
  // started may be left off.
  const Case cases[] = {
      {R"({"total":10,"completed":4,"succeeded":3,"failed":1})",
       R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":null,"started":null})"},
      {R"({"failed":1,"succeeded":3,"completed":4,"total":10,"checked_at":17,"started":true,"x":[1]})",
       R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":17.0,"started":true})"},
      {R"({"total":-2,"completed":0,"succeeded":0,"failed":0,"checked_at":null,"started":null})",
       R"({"total":-2,"completed":0,"succeeded":0,"failed":0,"checked_at":null,"started":null})"},
      {R"({"total":10.0,"completed":4,"succeeded":3,"failed":1})", "null"},
      {R"({"total":1e1,"completed":4,"succeeded":3,"failed":1})", "null"},
      {R"({"total":10,"completed":4,"succeeded":3})", "null"},
      {R"({"total":10,"completed":null,"succeeded":3,"failed":1})", "null"},
      {R"({"total":"10","completed":4,"succeeded":3,"failed":1})", "null"},
      {R"({"total":9223372036854775808,"completed":4,"succeeded":3,"failed":1})", "null"},
      {R"({"Total":10,"completed":4,"succeeded":3,"failed":1})", "null"},
      {R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":"now"})", "null"},
      {R"({"total":10,"completed":4,"succeeded":3,"failed":1,"started":1})", "null"},
      {R"([10,4,3,1,null])", R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":null,"started":null})"},
      {R"([10,4,3,1,2.5,false])", R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":2.5,"started":false})"},
      {R"([10,4,3,1])", "null"},
      {R"([10,4,3,1,null,true,0])", "null"},
      {R"([10,4,3,1.5,null])", "null"},
      {R"("10/4")", "null"},
      {"7", "null"},
      {"null", "null"},
      {"true", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(counts_of(c.value), c.record) << c.value;
}

// Only state is required, and it must be a string. Code follows the integer rule of the counts, so
// 503.0 rejects the record, while checked_at accepts an integer and is written back as a float, 5
// becoming 5.0.
TEST(BatchRecords, ProviderHealthFromObjectsAndArrays) {
  struct Case {
    const char* value;
    const char* record;
  };
  // The array form is looser than the one for counts: trailing elements may be left off, so one to
  // three are accepted and the rest become null. An empty array fails for want of a state, and a
  // fourth element is refused.
  const Case cases[] = {
      {R"({"state":"overloaded","code":503})", R"({"state":"overloaded","code":503,"checked_at":null})"},
      {R"({"state":"ok","code":null,"checked_at":5})", R"({"state":"ok","code":null,"checked_at":5.0})"},
      {R"({"state":5})", "null"},
      {R"({"state":null})", "null"},
      {R"({"code":503})", "null"},
      {R"({"state":"ok","code":503.0})", "null"},
      {R"({"state":"ok","checked_at":"x"})", "null"},
      {R"(["overloaded"])", R"({"state":"overloaded","code":null,"checked_at":null})"},
      {R"(["ok",200,10.5])", R"({"state":"ok","code":200,"checked_at":10.5})"},
      {R"(["ok",200,10.5,1])", "null"},
      {"[]", "null"},
      {R"("overloaded")", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(health_of(c.value), c.record) << c.value;
}

// Sources are tried in order: the live batch's counts, then the done count over the total, then
// the current chapter over the total. A source without a usable denominator hands over to the
// next, and when none is left the result is no percent rather than 0.
TEST(BatchRecords, PercentRule) {
  struct Case {
    std::optional<LiveBatch> live;
    std::optional<std::int64_t> done, current, total;
    std::optional<double> percent;
  };
  // Completed requests are the ones that came back translated and the ones that failed.
  auto counts = [](std::int64_t total, std::int64_t succeeded, std::int64_t failed = 0) {
    // Completed is derived from the other two numbers, so the cases with failures tell the two
    // possible numerators apart: counts(10, 3, 4) has 7 completed, which would give 70, but the
    // expected 30 comes from the 3 that succeeded.
    return BatchCounts{total, succeeded + failed, succeeded, failed, std::nullopt, std::nullopt};
  };
  // With a batch total of 0, the entry's own total steps in: 3 of 12 gives 25. Without that too,
  // the batch is dropped and 2 of 8 chapters gives 25; reusing the 3 succeeded requests would have
  // given 37.5. A done count of 2 beats current chapter 5, giving 25 and not 62.5. Results are
  // clamped to 0 through 100, as 12 of 10 and -1 of 8 show.
  const Case cases[] = {
      {LiveBatch{std::nullopt, counts(10, 4)}, std::nullopt, 1, 99, 40.0},
      {LiveBatch{12, counts(0, 3)}, std::nullopt, 1, 99, 25.0},
      {LiveBatch{std::nullopt, counts(0, 3)}, std::nullopt, 2, 8, 25.0},  // no batch denominator
      {LiveBatch{10, std::nullopt}, std::nullopt, 5, 10, 50.0},            // entry without counts
      {std::nullopt, 2, 5, 8, 25.0},
      {std::nullopt, std::nullopt, 5, 8, 62.5},
      {std::nullopt, std::nullopt, 5, 0, std::nullopt},
      {std::nullopt, std::nullopt, 5, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, 8, std::nullopt},
      {LiveBatch{std::nullopt, counts(10, 12)}, std::nullopt, 1, 2, 100.0},
      // A failing batch is not progress: only what came back counts.
      {LiveBatch{std::nullopt, counts(29, 0, 12)}, std::nullopt, 16, 29, 0.0},
      {LiveBatch{std::nullopt, counts(10, 3, 4)}, std::nullopt, 8, 10, 30.0},
      {std::nullopt, -1, 5, 8, 0.0},
  };
  for (const auto& c : cases) {
    // A null pointer is how the function is told that the run has no live batch, which differs
    // from a LiveBatch whose fields are empty.
    auto p = active_run_percent(c.live ? &*c.live : nullptr, c.done, c.current, c.total);
    EXPECT_EQ(p, c.percent) << (c.live ? "live " : "") << c.current.value_or(-99) << "/" << c.total.value_or(-99);
  }
}

// The rows have falling updated_at values, 9 down to 5, and the checks below address them by
// position. Odd values in extra or in a book's metadata blank a single field or change which
// source gives the percent; the run itself stays in the list.
TEST(BatchReads, ActiveRunRecordsWithExtraAndTitles) {
  test::TempDir dir;
  auto db = test::make_state_db(
      dir / "state.db",
      "INSERT INTO job_state (job_id, status, epub_id, job_kind, phase, phase_label, current_chapter, "
      "total_chapters, cost_usd, submitted_at, target_language, model, extra, updated_at) VALUES"
      " ('b1', 'running', 'aaaaaaaaaaa1', 'translate', 'batch', 'Waiting', 1, 12, 0.5, 100, 'de', 'gpt-4.1', NULL, 9),"
      " ('j2', 'running', 'aaaaaaaaaaa2', NULL, NULL, NULL, 5, 8, NULL, NULL, NULL, NULL,"
      "   '{\"chapters_done\": 2, \"phase_label_key\": \"phase.translate\"}', 8),"
      " ('j3', 'running', 'aaaaaaaaaaa3', NULL, NULL, NULL, 5, 8, NULL, NULL, NULL, NULL,"
      "   '{\"chapters_done\": 2.0, \"phase_label_key\": 7}', 7),"
      " ('j4', 'running', '../etc', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'not json', 6),"
      " ('j5', 'running', NULL, NULL, NULL, NULL, 3, 4, NULL, NULL, NULL, NULL, '[1,2]', 5);"
      "INSERT INTO batch_state (epub_id, job_id, status, total_chapters, extra) VALUES"
      " ('aaaaaaaaaaa1', 'b1', 'submitted', 12, '{\"batch_progress\": {\"total\": 0, \"completed\": 3, "
      "\"succeeded\": 3, \"failed\": 0}}');");
  // The library is a subfolder of the temporary folder so that "../etc", joined to it, would land
  // on a real file inside that folder. Without that file, a null title would prove nothing, since
  // a failed lookup gives null as well.
  fs::path lib = dir / "lib";
  test::spit(lib / "aaaaaaaaaaa1" / "meta.json", R"({"title": "Der Roman"})");
  test::spit(lib / "aaaaaaaaaaa2" / "meta.json", R"({"title": 5})");
  test::spit(lib / "aaaaaaaaaaa3" / "meta.json", R"({"title": "broken)");
  test::spit(dir / "etc" / "meta.json", R"({"title": "outside"})");  // what "../etc" would reach
  auto r = list_running_jobs(db, lib);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  // The batch's own total is 0, so percent comes from the 12 chapters of its batch_state row: 3 /
  // 12 = 25. With 1 / 12 from the current chapter it would be about 8.3. The integer submitted_at
  // of 100 appears as started_at 100.0.
  EXPECT_EQ(to_compact((*r)[0]),
            R"({"job_id":"b1","epub_id":"aaaaaaaaaaa1","title":"Der Roman","job_kind":"translate","batch":true,)"
            R"("phase":"batch","phase_label":"Waiting","phase_label_key":null,"current_chapter":1,"total_chapters":12,)"
            R"("percent":25.0,"cost_usd":0.5,"started_at":100.0,"target_language":"de","model":"gpt-4.1"})");
  // chapters_done in extra overrides the column: 2 / 8 = 25, where current_chapter 5 would give
  // 62.5. The numeric title in this book's metadata is not turned into text but read as no title.
  EXPECT_EQ((*r)[1]["percent"], 25.0);
  EXPECT_EQ((*r)[1]["phase_label_key"], "phase.translate");
  EXPECT_EQ((*r)[1]["title"], nullptr);
  // Here chapters_done is 2.0, which does not count as an integer, so the percent falls back to 5
  // / 8 = 62.5. The numeric label key is dropped in the same way, and the cut-off metadata file
  // yields a null title instead of an error.
  EXPECT_EQ((*r)[2]["percent"], 62.5);
  EXPECT_EQ((*r)[2]["phase_label_key"], nullptr);
  EXPECT_EQ((*r)[2]["title"], nullptr);
  EXPECT_EQ((*r)[3]["title"], nullptr);  // not a book id: never joined into a path
  EXPECT_EQ((*r)[3]["percent"], nullptr);
  // Extra holds valid JSON that is not an object, so it supplies nothing and the columns decide: 3
  // / 4 = 75.
  EXPECT_EQ((*r)[4]["percent"], 75.0);
}

// A run with two live batch rows (a resubmitted batch beside the old one): the row written last
// decides its percent, whatever order the rows were inserted in.
TEST(BatchReads, ActiveRunPercentFollowsTheNewestBatchRow) {
  test::TempDir dir;
  auto db = test::make_state_db(
      dir / "state.db",
      "INSERT INTO job_state (job_id, status, epub_id, total_chapters, updated_at) VALUES"
      " ('b1', 'running', 'aaaaaaaaaaa1', 10, 1);"
      "INSERT INTO batch_state (epub_id, job_id, status, total_chapters, updated_at, extra) VALUES"
      " ('aaaaaaaaaaa1', 'b1', 'polling', 10, 50, '{\"batch_progress\": {\"total\": 10, \"completed\": 8, "
      "\"succeeded\": 8, \"failed\": 0}}'),"
      " ('aaaaaaaaaaa1', 'b1', 'submitted', 10, 20, '{\"batch_progress\": {\"total\": 10, \"completed\": 1, "
      "\"succeeded\": 1, \"failed\": 0}}');");
  auto r = list_running_jobs(db, dir.path());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["percent"], 80.0);
  // At first the polling row is newer, 50 against 20, and gives 8 / 10 = 80. Raising the other row
  // to 60 makes it the newer one, so the same query must now give 1 / 10 = 10.
  test::FixtureDb(db).exec("UPDATE batch_state SET updated_at = 60 WHERE status = 'submitted'");
  EXPECT_EQ((*list_running_jobs(db, dir.path()))[0]["percent"], 10.0);
}

// Row 'a' is readable, yet the whole list fails because of 'b'. A value of the wrong storage class
// is an error for the caller, not a row to leave out. The index in the message counts the selected
// columns from 0.
TEST(BatchReads, ActiveRunListFailsOnABadRow) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, updated_at, total_chapters) VALUES"
                                " ('a', 'running', 1, 3), ('b', 'running', 2, 'many');");
  auto r = list_running_jobs(db, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid column type Text at index: 6, name: total_chapters");
}

// Finalized rows are out, so e3 loses in spite of the latest submitted_at, and e2 at 200 beats e1
// at 100. A batch that is being cancelled still counts as in flight.
TEST(BatchReads, ActiveBatchIsTheNewestInFlight) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO batch_state (epub_id, job_id, status, submitted_at, kind) VALUES"
                                " ('e1', 'j1', 'polling', 100.0, 'translate'),"
                                " ('e2', 'j2', 'cancelling', 200.0, 'polish'),"
                                " ('e3', 'j3', 'finalized', 300.0, NULL),"
                                " ('e4', NULL, 'submitted', NULL, NULL);");
  auto r = load_active_batch(db);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(to_compact(**r),
            R"({"epub_id":"e2","job_id":"j2","provider":null,"submitted_at":200.0,"output_path":null,"kind":"polish"})");
  // This finalizes the dated rows and leaves e4, which has neither a submission time nor a job id.
  // Such a row ranks behind dated ones but is still an active batch, so it has to be found once it
  // is alone.
  test::FixtureDb(db).exec("UPDATE batch_state SET status = 'finalized' WHERE submitted_at IS NOT NULL");
  EXPECT_EQ((*load_active_batch(db))->at("epub_id"), "e4");
  // A null epub_id in the chosen row is an error, unlike the null job_id that the same row had a
  // moment ago.
  test::FixtureDb(db).exec("UPDATE batch_state SET epub_id = NULL WHERE epub_id = 'e4'");
  EXPECT_EQ(load_active_batch(db).error(), "Invalid column type Null at index: 0, name: epub_id");

  // A missing file and a database without the batch tables both mean that there are no batches.
  // Single-record reads then give an empty optional and the list gives an empty array, so callers
  // need no special case for a database that is not set up yet.
  EXPECT_EQ(load_active_batch(dir / "absent.db").value(), std::nullopt);
  auto bare = test::make_state_db(dir / "bare.db", "", test::Schema::None);
  EXPECT_EQ(load_active_batch(bare).value(), std::nullopt);
  EXPECT_EQ(load_batch_for_job(bare, "j").value(), std::nullopt);
  EXPECT_EQ(list_unseen_finalized_batches(bare).value(), Json::array());
  EXPECT_EQ(list_unseen_finalized_batches(dir / "absent.db").value(), Json::array());
}

// The three keys taken from extra do not depend on each other: a total of 10.0 spoils counts but
// leaves model and provider_health intact. That holds only when extra parses as a whole to an
// object. Spaces around it are accepted, while text after the closing brace loses all three keys.
TEST(BatchReads, BatchForJobReadsColumnsAndExtraKeysIndependently) {
  struct Case {
    const char* extra;  // SQL literal
    const char* counts;
    const char* model;
    const char* health;
  };
  // Shared by the object form and the array form of the same numbers, which must give identical
  // records.
  const char* kCounts = R"({"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":null,"started":null})";
  const Case cases[] = {
      {"NULL", "null", "null", "null"},
      {"''", "null", "null", "null"},
      {"'not json'", "null", "null", "null"},
      {"'[1,2,3]'", "null", "null", "null"},
      {R"('{"batch_progress":{"total":10,"completed":4,"succeeded":3,"failed":1},"model":"m1",)"
       R"("provider_health":{"state":"overloaded","code":503}}')",
       kCounts, R"("m1")", R"({"state":"overloaded","code":503,"checked_at":null})"},
      {R"('{"batch_progress":{"total":10.0,"completed":4,"succeeded":3,"failed":1},"model":"m1",)"
       R"("provider_health":["ok"]}')",
       "null", R"("m1")", R"({"state":"ok","code":null,"checked_at":null})"},
      {R"('  {"batch_progress":[10,4,3,1,null],"model":42}  ')", kCounts, "null", "null"},
      {R"('{"model":"m"} trailing')", "null", "null", "null"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, because every case inserts rows for the same job id and the read
    // must see one variant of extra at a time.
    test::TempDir dir;
    auto db = test::make_state_db(
        dir / "state.db",
        std::string("INSERT INTO batch_state (epub_id, job_id, provider, kind, status, last_provider_status, "
                    "total_chapters, updated_at, next_check_at, extra, last_check_error, provider_batch_id) VALUES"
                    " ('old', 'j', 'p', 'k', 'failed', NULL, 1, 1.0, NULL, NULL, NULL, NULL),"
                    " ('e', 'j', 'openai', 'translate', 'finalized', 'completed', 12, 50, 60.5, ") +
            c.extra + ", 'timeout', 'batch_1');");
    auto r = load_batch_for_job(db, "j");
    // Two rows belong to job 'j'. The one for 'old' has updated_at 1.0 against 50, so the checks
    // below also show that the newer row is the one returned.
    ASSERT_TRUE(r && *r) << c.extra;
    const Json& b = **r;
    EXPECT_EQ(to_compact(b["counts"]), c.counts) << c.extra;
    EXPECT_EQ(to_compact(b["model"]), c.model) << c.extra;
    EXPECT_EQ(to_compact(b["provider_health"]), c.health) << c.extra;
    // Removing the keys that vary with extra leaves the plain columns, which must be the same in
    // each case, whatever extra held. The erase works on a copy, as b refers to the result itself.
    Json cols = b;
    for (const char* k : {"counts", "model", "provider_health"}) cols.erase(k);
    EXPECT_EQ(to_compact(cols),
              R"({"epub_id":"e","provider":"openai","kind":"translate","provider_batch_id":"batch_1",)"
              R"("status":"finalized","last_provider_status":"completed","last_check_error":"timeout",)"
              R"("total_chapters":12,"updated_at":50.0,"next_check_at":60.5})");
    EXPECT_EQ(load_batch_for_job(db, "other").value(), std::nullopt);
  }
}

// A row is listed when it is finalized and has no seen_at, so e3 and e4 drop out. The order is
// newest finalized_at first with a null time last: e5 at 20, e1 at 10, then e2. A missing job_id
// does not exclude e5.
TEST(BatchReads, UnseenFinalizedBatches) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO batch_state (epub_id, job_id, status, finalized_at, seen_at, provider) VALUES"
                                " ('e1', 'j1', 'finalized', 10.0, NULL, 'openai'),"
                                " ('e2', 'j2', 'finalized', NULL, NULL, NULL),"
                                " ('e3', 'j3', 'finalized', 30.0, 31.0, NULL),"
                                " ('e4', 'j4', 'polling', 40.0, NULL, NULL),"
                                " ('e5', NULL, 'finalized', 20.0, NULL, NULL);");
  auto r = list_unseen_finalized_batches(db);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_compact(*r),
            R"([{"epub_id":"e5","job_id":null,"output_path":null,"finalized_at":20.0,"provider":null},)"
            R"({"epub_id":"e1","job_id":"j1","output_path":null,"finalized_at":10.0,"provider":"openai"},)"
            R"({"epub_id":"e2","job_id":"j2","output_path":null,"finalized_at":null,"provider":null}])");
}

// The choice goes by updated_at, not by submission: e1 was submitted last, at 900, but e2 was
// updated later, 200 against 100. The two rows with newer updates are passed over, e3 for its null
// job_id and e4 because it is complete.
TEST(GlossaryChainReads, ActiveChainIsTheNewestUpdatedWithAJobId) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO glossary_batch_state (epub_id, job_id, status, updated_at, submitted_at, stage) VALUES"
                                " ('e1', 'j1', 'polling', 100.0, 900.0, 'names'),"
                                " ('e2', 'j2', 'ready_to_collect', 200.0, 10.0, 'voice'),"
                                " ('e3', NULL, 'polling', 300.0, 10.0, NULL),"
                                " ('e4', 'j4', 'complete', 400.0, 10.0, NULL);");
  auto r = load_active_glossary_chain(db);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(to_compact(**r), R"({"epub_id":"e2","job_id":"j2","provider":null,"submitted_at":10.0,"stage":"voice"})");
  EXPECT_EQ(load_active_glossary_chain(dir / "absent.db").value(), std::nullopt);
  auto bare = test::make_state_db(dir / "bare.db", "", test::Schema::None);
  EXPECT_EQ(load_active_glossary_chain(bare).value(), std::nullopt);
  EXPECT_EQ(load_glossary_chain(bare, "j1").value(), std::nullopt);
}

TEST(GlossaryChainReads, ChainProgressWithExtraVariants) {
  struct Case {
    const char* extra;
    const char* plan;
    const char* counts;
    const char* cost;
  };
  // The keys differ in how strict they are. A stage plan keeps its strings and drops other
  // elements, so the 2 vanishes; a plan that is not an array becomes null, while an empty array
  // stays empty. Counts without succeeded are null as a whole. An integer cost of 2 is written as
  // 2.0, but the string "2" is refused.
  const Case cases[] = {
      {R"('{"stage_plan":["names",2,"voice","terms"],"batch_progress":{"total":3,"completed":1,"succeeded":1,"failed":0},"chain_cost_usd":2}')",
       R"(["names","voice","terms"])", R"({"total":3,"completed":1,"succeeded":1,"failed":0,"checked_at":null,"started":null})",
       "2.0"},
      {R"('{"stage_plan":"names","batch_progress":{"total":3,"completed":1,"failed":0},"chain_cost_usd":"2"}')", "null",
       "null", "null"},
      {R"('{"stage_plan":[],"chain_cost_usd":0.25}')", "[]", "null", "0.25"},
      {"'not json'", "null", "null", "null"},
      {"'[\"names\"]'", "null", "null", "null"},
      {"NULL", "null", "null", "null"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto db = test::make_state_db(
        dir / "state.db",
        std::string("INSERT INTO glossary_batch_state (epub_id, job_id, status, stage, stage_index, stage_total, "
                    "provider, model, request_count, submitted_at, next_check_at, last_provider_status, "
                    "last_check_error, updated_at, extra) VALUES"
                    " ('e', 'j', 'polling', 'voice', 2, 3, 'anthropic', 'claude-x', 14, 10, 20.5, 'in_progress', "
                    "NULL, 30, ") +
            c.extra + ");");
    auto r = load_glossary_chain(db, "j");
    ASSERT_TRUE(r && *r) << c.extra;
    // The expected text is parsed and then written by to_compact like the actual record, so both
    // sides share one formatting and the case's fragments only have to be valid JSON.
    Json expected = Json::parse(
        std::string(R"({"epub_id":"e","status":"polling","stage":"voice","stage_index":2,"stage_total":3,"stage_plan":)") +
        c.plan +
        R"(,"provider":"anthropic","model":"claude-x","request_count":14,"submitted_at":10.0,"next_check_at":20.5,)"
        R"("last_provider_status":"in_progress","last_check_error":null,"updated_at":30.0,"counts":)" +
        c.counts + R"(,"chain_cost_usd":)" + c.cost + "}");
    EXPECT_EQ(to_compact(**r), to_compact(expected)) << c.extra;
  }
}
