/*
 * Checks that the test for a running job tells a certain no from a failed read: false when there
 * is no database or no run, and an empty result when the file can't be read as expected.
 */
#include <gtest/gtest.h>

#include "db/job_reads.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

namespace orvik::db {
namespace {

TEST(CheckJobRunning, OnlyACleanAnswerSaysNoRun) {
  test::TempDir dir;
  auto db = dir.path() / "state.db";
  EXPECT_EQ(check_job_running(db), false) << "no database file: no run was ever started";
  test::make_state_db(db);
  EXPECT_EQ(check_job_running(db), false);
  test::FixtureDb(db).exec("INSERT INTO job_state (job_id, status, updated_at) VALUES ('j1', 'running', 10.0);");
  EXPECT_EQ(check_job_running(db), true);

  auto text = dir.path() / "text.db";
  test::spit(text, "not a database at all, only some text that is long enough to be a header......");
  EXPECT_EQ(check_job_running(text), std::nullopt);
  EXPECT_FALSE(any_job_running(text)) << "the lenient check reads the same failure as no run";

  auto bare = dir.path() / "bare.db";
  test::make_state_db(bare, "CREATE TABLE other (x);", test::Schema::None);
  // A valid database without the job table is a failed read, unlike a missing file.
  EXPECT_EQ(check_job_running(bare), std::nullopt);
}

}  // namespace
}  // namespace orvik::db
