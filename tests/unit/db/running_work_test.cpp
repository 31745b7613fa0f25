// One fixture with three running rows (a plain run, a polish sample, a run carried by a live
// provider batch) and a live batch row without a job id drives every reader of running work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "db/connection.hpp"
#include "db/job_reads.hpp"
#include "db/run_lists.hpp"
#include "db/writes.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// The times decide what each reader picks: sample (50) is the newest running row, then carried
// (40), then plain (30). The finished row is newer than all of them, so a query that forgot the
// status would show it. The batch row without a job id guards against an SQL trap: one NULL inside
// a NOT IN list makes the test true for no row, which would hide every run.
constexpr const char* kThreeRunning =
    "INSERT INTO job_state (job_id, status, job_kind, epub_id, updated_at) VALUES"
    " ('plain', 'running', 'translate', 'aaaaaaaaaaa1', 30.0),"
    " ('sample', 'running', 'polish_preview', 'aaaaaaaaaaa2', 50.0),"
    " ('carried', 'running', NULL, 'aaaaaaaaaaa3', 40.0),"
    " ('done', 'complete', NULL, 'aaaaaaaaaaa4', 60.0);"
    "INSERT INTO batch_state (epub_id, job_id, status) VALUES"
    " ('aaaaaaaaaaa3', 'carried', 'polling'),"
    " ('aaaaaaaaaaa9', NULL, 'polling');";

// Gives the statuses in the fixed order plain, sample, carried, done, whatever the times say; a
// question mark stands for a status that has no value.
std::vector<std::string> statuses(const fs::path& db) {
  test::FixtureDb f(db);
  std::vector<std::string> out;
  for (const char* id : {"plain", "sample", "carried", "done"})
    out.push_back(f.text(std::string("SELECT status FROM job_state WHERE job_id = '") + id + "'").value_or("?"));
  return out;
}

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["job_id"].get<std::string>());
  return out;
}

}  // namespace

// The order of the steps matters: the readers of running rows come first, because
// mark_running_interrupted changes the very rows they look for, and the list of interrupted jobs
// is read after it.
TEST(RunningWork, FixtureWithLiveBatchTable) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db", kThreeRunning);

  EXPECT_TRUE(any_job_running(db));
  // The newest running row no live batch carries; the polish sample is newer and counts here.
  EXPECT_EQ(find_running_epub(db).value(), "aaaaaaaaaaa2");
  // Running work leaves out the polish sample and the carried run.
  EXPECT_EQ(find_latest_running_epub(db).value(), "aaaaaaaaaaa1");

  auto active = list_running_jobs(db, dir.path());
  ASSERT_TRUE(active) << active.error();
  // The sample is left out, while the carried run stays in and is told apart by its batch flag.
  // Newest comes first: 40 before 30.
  EXPECT_EQ(ids(*active), (std::vector<std::string>{"carried", "plain"}));
  EXPECT_EQ((*active)[0]["batch"], true);
  EXPECT_EQ((*active)[1]["batch"], false);

  auto marked = mark_running_interrupted(db);
  ASSERT_TRUE(marked) << marked.error();
  // The value is the number of rows changed. Only plain qualifies: a live batch can still finish
  // the carried run, and the sample is not touched by this call.
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(statuses(db), (std::vector<std::string>{"interrupted", "running", "running", "complete"}));

  auto interrupted = list_interrupted_jobs(db, dir.path());
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_EQ(ids(*interrupted), (std::vector<std::string>{"plain"}));
  // Nothing is left to mark.
  EXPECT_EQ(mark_running_interrupted(db).value(), 0);
}

// The same rows with all batches finalized: the carried run now counts as ordinary running work.
TEST(RunningWork, FinishedBatchNoLongerCarriesItsRun) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                std::string(kThreeRunning) + "UPDATE batch_state SET status = 'finalized';");
  EXPECT_EQ(find_running_epub(db).value(), "aaaaaaaaaaa2");
  // With no live batch, carried (40) is no longer passed over and beats plain (30).
  EXPECT_EQ(find_latest_running_epub(db).value(), "aaaaaaaaaaa3");
  auto active = list_running_jobs(db, dir.path());
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)[0]["batch"], false);
  // Now plain and carried are both marked; the sample still keeps its status.
  EXPECT_EQ(mark_running_interrupted(db).value(), 2);
  EXPECT_EQ(statuses(db), (std::vector<std::string>{"interrupted", "running", "interrupted", "complete"}));
}

// Without the batch table the readers part ways: find_running_epub reports an error, while the
// others go on as if no batch were live.
TEST(RunningWork, FixtureWithoutBatchTable) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db", std::string(kThreeRunning) + "DROP TABLE batch_state;");

  auto fre = find_running_epub(db);
  ASSERT_FALSE(fre);
  // The message is the SQLite text followed by the statement that failed, so the test pins which
  // query it came from.
  EXPECT_THAT(fre.error(), StartsWith("no such table: batch_state in SELECT epub_id FROM job_state"));
  EXPECT_EQ(find_latest_running_epub(db).value(), "aaaaaaaaaaa3");

  auto active = list_running_jobs(db, dir.path());
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(ids(*active), (std::vector<std::string>{"carried", "plain"}));
  EXPECT_EQ((*active)[0]["batch"], false);

  EXPECT_EQ(mark_running_interrupted(db).value(), 2);
  EXPECT_EQ(statuses(db), (std::vector<std::string>{"interrupted", "running", "interrupted", "complete"}));
  auto interrupted = list_interrupted_jobs(db, dir.path());
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_EQ(ids(*interrupted), (std::vector<std::string>{"carried", "plain"}));
}

// A live glossary batch shields its run from being marked and from the latest-running lookup, yet
// list_running_jobs still shows the run, with batch false because that flag does not reflect
// glossary work.
TEST(RunningWork, LiveGlossaryChainCarriesItsRunButItIsStillListedActive) {
  test::TempDir dir;
  auto db = test::make_state_db(
      dir / "state.db",
      "INSERT INTO job_state (job_id, status, epub_id, updated_at) VALUES"
      " ('chained', 'running', 'bbbbbbbbbbb1', 20.0), ('gone', 'interrupted', 'bbbbbbbbbbb2', 10.0);"
      "INSERT INTO glossary_batch_state (epub_id, job_id, status) VALUES"
      " ('bbbbbbbbbbb1', 'chained', 'ready_to_collect'), ('bbbbbbbbbbb2', 'gone', 'polling'),"
      " ('bbbbbbbbbbb3', NULL, 'polling');");
  EXPECT_EQ(find_latest_running_epub(db).value(), std::nullopt);
  auto active = list_running_jobs(db, dir.path());
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0]["batch"], false);
  // The run named gone is already interrupted, but its glossary batch is still polling, so it is
  // not offered for resuming.
  EXPECT_EQ(list_interrupted_jobs(db, dir.path()).value(), Json::array());
  EXPECT_EQ(mark_running_interrupted(db).value(), 0);
}

// A book resumed from the Library and finished there is no longer offered for resuming; an
// interrupted polish, an earlier completion or another book's is.
TEST(RunningWork, ALaterCompletedRunOfTheBookSupersedesTheInterruptedOne) {
  test::TempDir dir;
  // Each pair of rows is an interrupted run and a possible successor; the pairs differ in kind,
  // time, book or final status, so each tries one condition of the rule.
  auto db = test::make_state_db(
      dir / "state.db",
      "INSERT INTO job_state (job_id, status, epub_id, job_kind, updated_at) VALUES"
      " ('resumed', 'interrupted', 'ccccccccccc1', 'translate', 10), ('finished', 'complete', 'ccccccccccc1', 'translate', 20),"
      " ('untyped', 'interrupted', 'ccccccccccc2', NULL, 10), ('typed', 'complete', 'ccccccccccc2', 'translate', 20),"
      " ('polish', 'interrupted', 'ccccccccccc3', 'polish', 12), ('translated', 'complete', 'ccccccccccc3', 'translate', 20),"
      " ('again', 'interrupted', 'ccccccccccc4', 'translate', 30), ('before', 'complete', 'ccccccccccc4', 'translate', 20),"
      " ('other', 'interrupted', 'ccccccccccc5', 'translate', 11), ('elsewhere', 'complete', 'ccccccccccc6', 'translate', 20),"
      " ('failed', 'interrupted', 'ccccccccccc7', 'translate', 9), ('failing', 'failed', 'ccccccccccc7', 'translate', 20),"
      " ('bookless', 'interrupted', NULL, 'translate', 8), ('bookless-done', 'complete', NULL, 'translate', 20);");
  auto listed = list_interrupted_jobs(db, dir.path());
  ASSERT_TRUE(listed) << listed.error();
  // Two runs drop out: resumed (10), because finished (20) completed the same book, and untyped,
  // because a missing kind is matched with translate. The run again (30) is later than its
  // completion (20), a failed successor replaces nothing, and two rows without a book are not the
  // same book. The rest are sorted newest first: 30, 12, 11, 9, 8.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"again", "polish", "other", "failed", "bookless"}));
}

TEST(RunningWork, MissingFileAndMissingJobTable) {
  test::TempDir dir;
  fs::path absent = dir / "absent.db";
  EXPECT_FALSE(any_job_running(absent));
  EXPECT_EQ(find_running_epub(absent).value(), std::nullopt);
  EXPECT_EQ(find_latest_running_epub(absent).value(), std::nullopt);
  EXPECT_EQ(load_recent_job_id(absent).value(), std::nullopt);
  EXPECT_EQ(list_running_jobs(absent, dir.path()).value(), Json::array());
  EXPECT_EQ(list_interrupted_jobs(absent, dir.path()).value(), Json::array());
  // This must stay ahead of the marking call: it shows that the reads above treat a missing file
  // as no work and do not create it.
  EXPECT_FALSE(fs::exists(absent));
  // The write open creates the empty file, and finds nothing to mark.
  EXPECT_EQ(mark_running_interrupted(absent).value(), 0);
  EXPECT_TRUE(fs::exists(absent));

  // A database without tables is not treated like a missing file throughout: the three checks for
  // running work answer that there is none, while the recent job and the interrupted list report
  // the missing table.
  auto empty = test::make_state_db(dir / "empty.db", "", test::Schema::None);
  EXPECT_FALSE(any_job_running(empty));
  EXPECT_EQ(find_latest_running_epub(empty).value(), std::nullopt);
  EXPECT_THAT(load_recent_job_id(empty).error(), StartsWith("no such table: job_state in SELECT job_id"));
  EXPECT_EQ(list_running_jobs(empty, dir.path()).value(), Json::array());
  EXPECT_THAT(list_interrupted_jobs(empty, dir.path()).error(), StartsWith("no such table: job_state in SELECT"));
}

TEST(RunningWork, RecentJobAndNullEpubRows) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, epub_id, updated_at) VALUES"
                                " ('a', 'running', 'ccccccccccc1', 10.0), ('b', 'running', NULL, 20.0),"
                                " ('c', 'failed', 'ccccccccccc3', 30.0), ('d', 'complete', NULL, NULL);");
  // The recent job is chosen by time whatever its status, so the failed c (30) wins; d has no time
  // and does not come first.
  EXPECT_EQ(load_recent_job_id(db).value(), "c");
  // The newer running row b (20) has no book, so the lookup goes on to a (10) instead of answering
  // with nothing.
  EXPECT_EQ(find_running_epub(db).value(), "ccccccccccc1");
  EXPECT_EQ(find_latest_running_epub(db).value(), "ccccccccccc1");
}

// The application reads only the columns the engine's tables are known to have: a batch table
// made of those alone (no row id column of its own) serves the list of active runs, and of two
// live batch rows of one run the one updated last gives the counts.
TEST(RunningWork, ActiveRunsNeedOnlyTheNamedBatchColumns) {
  test::TempDir dir;
  auto db = test::make_state_db(
      dir / "state.db",
      "DROP TABLE batch_state;"
      "CREATE TABLE batch_state (epub_id TEXT, job_id TEXT, provider TEXT, kind TEXT, status TEXT,"
      " last_provider_status TEXT, last_check_error TEXT, provider_batch_id TEXT, output_path TEXT, extra TEXT,"
      " total_chapters INTEGER, submitted_at REAL, updated_at REAL, next_check_at REAL, finalized_at REAL, seen_at REAL);"
      "INSERT INTO job_state (job_id, status, job_kind, epub_id, updated_at) VALUES"
      " ('carried', 'running', 'translate', 'aaaaaaaaaaa3', 40.0), ('plain', 'running', NULL, 'aaaaaaaaaaa1', 30.0);"
      "INSERT INTO batch_state (epub_id, job_id, status, total_chapters, updated_at, extra) VALUES"
      " ('aaaaaaaaaaa3', 'carried', 'polling', 10, 20.0,"
      "  '{\"batch_progress\":{\"total\":10,\"completed\":9,\"succeeded\":9,\"failed\":0}}'),"
      " ('aaaaaaaaaaa3', 'carried', 'polling', 10, 10.0,"
      "  '{\"batch_progress\":{\"total\":10,\"completed\":1,\"succeeded\":1,\"failed\":0}}');");
  auto active = list_running_jobs(db, dir.path());
  ASSERT_TRUE(active) << active.error();
  // The two live batch rows must not list their run twice.
  EXPECT_EQ(ids(*active), (std::vector<std::string>{"carried", "plain"}));
  EXPECT_EQ((*active)[0]["batch"], true);
  // The row updated at 20 has 9 of 10 chapters completed, which gives 90; the older row would give
  // 10.
  EXPECT_EQ((*active)[0]["percent"], 90.0);
  EXPECT_EQ((*active)[1]["batch"], false);
}

// A lock the engine holds past the busy timeout: the status read gives up once, after those 5 s
// (two timeouts in a row, 10 s, is the fault this catches; a busy machine adds to the one).
TEST(RunningWork, StatusOfALockedDatabaseIsReportedAfterOneBusyTimeout) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, updated_at) VALUES ('a', 'running', 1.0);");
  // The lock has to come from a second connection that stays open, because load_job_status opens
  // the file by its path.
  test::FixtureDb holder(db);
  holder.exec("BEGIN EXCLUSIVE; UPDATE job_state SET updated_at = 2.0;");
  const auto t0 = std::chrono::steady_clock::now();
  auto status = load_job_status(db, "a");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Released before the first assertion, since the last read of the test needs the lock gone.
  holder.exec("ROLLBACK;");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "database is locked");
  // The lower bound shows that the read really waited and did not fail at once; the upper one
  // stays below the 10 s of two timeouts.
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 9.5);
  // The outer value is the success of the read, the inner one the row that was found.
  EXPECT_EQ(load_job_status(db, "a").value().value()["status"], "running");
}
