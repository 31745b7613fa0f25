/*
 * Runs the functions that change the state database against small prepared files, then reads the
 * rows back through a separate FixtureDb to see what changed and what stayed. The writers take a
 * path and open the file themselves, which creates a missing file but not a missing folder. Two of
 * them share the running rows: fail_running_polish_samples ends the polish samples, and
 * mark_running_interrupted takes the other runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "db/writes.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
using testing::StartsWith;
namespace fs = std::filesystem;

TEST(Writes, MarkJobCancelledInsertsOrKeepsTheRow) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, cost_usd, updated_at) VALUES ('run', 'running', 1.5, 10.0);");
  // Taken before the calls, so a later updated_at can only come from the writer and not from the
  // 10.0 of the fixture.
  double before = unix_seconds_f64();
  ASSERT_TRUE(mark_job_cancelled(db, "run"));
  ASSERT_TRUE(mark_job_cancelled(db, "never-reported"));
  // A job id is a value, never SQL.
  ASSERT_TRUE(mark_job_cancelled(db, "x'); DROP TABLE job_state; --"));
  test::FixtureDb f(db);
  EXPECT_EQ(f.text("SELECT status FROM job_state WHERE job_id = 'run'"), "running");
  EXPECT_EQ(f.number("SELECT cost_usd FROM job_state WHERE job_id = 'run'"), 1.5);
  EXPECT_EQ(f.number("SELECT cancelled FROM job_state WHERE job_id = 'run'"), 1.0);
  EXPECT_GE(*f.number("SELECT updated_at FROM job_state WHERE job_id = 'run'"), before);
  EXPECT_EQ(f.text("SELECT typeof(updated_at) FROM job_state WHERE job_id = 'never-reported'"), "real");
  // A row made by the cancel itself has no status, so it does not pass for a running job.
  EXPECT_EQ(f.text("SELECT status FROM job_state WHERE job_id = 'never-reported'"), std::nullopt);
  // The third row is the id that looks like SQL, stored as plain text; the count also shows that
  // the table is still there.
  EXPECT_EQ(f.number("SELECT count(*) FROM job_state"), 3.0);
}

TEST(Writes, MissingFileAndMissingTables) {
  struct Case {
    const char* name;
    std::function<Status(const fs::path&)> write;
    const char* error_prefix;  // nullptr: success
  };
  // On a file without tables, cancel and interrupt succeed, while seen and dismiss name the table
  // they lack and the statement that needed it.
  const Case cases[] = {
      {"cancel", [](const fs::path& p) { return mark_job_cancelled(p, "j"); }, nullptr},
      {"seen", [](const fs::path& p) { return mark_batch_seen_row(p, "e"); },
       "no such table: batch_state in UPDATE batch_state"},
      {"dismiss", [](const fs::path& p) { return dismiss_interrupted_row(p, "j"); },
       "no such table: job_state in UPDATE job_state"},
      {"interrupt",
       [](const fs::path& p) -> Status {
         // This writer returns a count, so it is wrapped to fit the common signature; any count
         // but 0 in an empty database is turned into a failure.
         auto r = mark_running_interrupted(p);
         if (!r) return fail(r.error());
         if (*r != 0) return fail("changed rows");
         return {};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the file one writer leaves behind cannot help the next.
    test::TempDir dir;
    fs::path db = dir / "state.db";
    auto r = c.write(db);
    EXPECT_TRUE(fs::exists(db)) << c.name;  // the empty file is left behind
    if (c.error_prefix) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error(), StartsWith(c.error_prefix)) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
    // A folder that does not exist: the open error.
    auto no_dir = c.write(dir / "missing" / "state.db");
    ASSERT_FALSE(no_dir) << c.name;
    EXPECT_EQ(no_dir.error(), "unable to open database file: " + (dir / "missing" / "state.db").string());
  }
}

TEST(Writes, MarkBatchSeenStampsEveryRowOfTheBook) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO batch_state (epub_id, status, seen_at) VALUES"
                                " ('e1', 'finalized', 5.0), ('e1', 'polling', NULL), ('e2', 'finalized', NULL);");
  ASSERT_TRUE(mark_batch_seen_row(db, "e1"));
  // A book without batch rows is no error: the update matches nothing and still succeeds.
  ASSERT_TRUE(mark_batch_seen_row(db, "nothing"));
  test::FixtureDb f(db);
  EXPECT_EQ(f.number("SELECT count(DISTINCT seen_at) FROM batch_state WHERE epub_id = 'e1'"), 1.0);
  // More than 5.0 means that the stamp already there was renewed, not kept.
  EXPECT_GT(*f.number("SELECT min(seen_at) FROM batch_state WHERE epub_id = 'e1'"), 5.0);
  EXPECT_EQ(f.number("SELECT seen_at FROM batch_state WHERE epub_id = 'e2'"), std::nullopt);
}

TEST(Writes, DismissOnlyMovesInterruptedRowsAndKeepsTheirTime) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, updated_at) VALUES"
                                " ('i', 'interrupted', 7.0), ('r', 'running', 8.0), ('c', 'complete', 9.0);");
  // Success does not mean that a row moved: running and complete rows and an unknown id also
  // return success and change nothing.
  for (const char* id : {"i", "r", "c", "none"}) ASSERT_TRUE(dismiss_interrupted_row(db, id)) << id;
  test::FixtureDb f(db);
  // Sorted by job id the rows are c, i, r, so only the middle one has changed.
  EXPECT_EQ(f.text("SELECT group_concat(status, ',') FROM (SELECT status FROM job_state ORDER BY job_id)"),
            "complete,dismissed,running");
  EXPECT_EQ(f.number("SELECT updated_at FROM job_state WHERE job_id = 'i'"), 7.0);
}

TEST(Writes, MarkRunningInterruptedStampsTheTime) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, job_kind, updated_at) VALUES"
                                " ('a', 'running', NULL, 1.0), ('b', 'running', 'polish', 1.0);");
  double before = unix_seconds_f64();
  EXPECT_EQ(mark_running_interrupted(db).value(), 2);
  test::FixtureDb f(db);
  // The smallest time is compared, so both rows must carry a new stamp.
  EXPECT_GE(*f.number("SELECT min(updated_at) FROM job_state"), before);
  EXPECT_EQ(f.text("SELECT typeof(updated_at) FROM job_state WHERE job_id = 'a'"), "real");
}

TEST(Writes, ARunningPolishSampleEndsFailedWhenItsEngineDies) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, job_kind, updated_at) VALUES"
                                " ('s', 'running', 'polish_preview', 1.0), ('done', 'complete', 'polish_preview', 1.0),"
                                " ('p', 'running', 'polish', 1.0);");
  // Only s is both running and a sample: done has already completed, and p is a full polish, which
  // the next call marks as interrupted.
  EXPECT_EQ(fail_running_polish_samples(db).value(), 1);
  EXPECT_EQ(mark_running_interrupted(db).value(), 1);
  test::FixtureDb f(db);
  // Sorted by id the rows are done, p, s. The coalesce is needed because joining text with NULL
  // gives NULL, and group_concat skips NULL, so rows without an error would vanish from the
  // result.
  EXPECT_EQ(f.text("SELECT group_concat(status || ':' || coalesce(error, ''), ',') FROM (SELECT * FROM job_state ORDER BY job_id)"),
            "complete:,interrupted:,failed:engine stopped");
  EXPECT_TRUE(f.number("SELECT finished_at FROM job_state WHERE job_id = 's'").has_value());
}
