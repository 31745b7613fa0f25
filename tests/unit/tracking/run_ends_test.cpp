// The run ends the engine could not write into state.db: reading its line, laying the end over the
// reads of the run, and writing it into the row once the database takes it.
#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "db/job_reads.hpp"
#include "db/writes.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"
#include "tracking/run_ends.hpp"

using namespace orvik;
using namespace orvik::tracking;
namespace fs = std::filesystem;

namespace {

const std::string kJob = "0b6f3c1e-2d4a-4f8b-9c1d-7e6a5b4c3d2e";

std::string line(const std::string& body) { return std::string(kRunEndPrefix) + body + "\n"; }

Json extra_of(const Json& row) {
  auto e = row.is_object() && row["extra"].is_string() ? parse_lenient(row["extra"].get<std::string>()) : std::nullopt;
  return e && e->is_object() ? *e : Json::object();
}

struct RunEnds : testing::Test {
  void SetUp() override { clear_run_ends(); }
  void TearDown() override { clear_run_ends(); }
};

}  // namespace

TEST_F(RunEnds, OnlyWellFormedEndLinesAreTaken) {
  const std::string ok = R"({"job_id":")" + kJob +
                         R"(","status":"failed","error":"The disk is full: x","error_key":"error.diskFull","error_params":{"detail":"x"}})";
  auto end = parse_run_end_line(line(ok));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->job_id, kJob);
  EXPECT_EQ(end->status, "failed");
  EXPECT_EQ(end->error, "The disk is full: x");
  EXPECT_EQ(end->error_key, "error.diskFull");
  EXPECT_EQ(end->error_params, R"({"detail":"x"})");
  EXPECT_GT(end->at, 0);
  for (const std::string& bad :
       {std::string("[run] ") + ok, line(R"({"job_id":"../x","status":"failed"})"),
        line(R"({"job_id":")" + kJob + R"(","status":"running"})"), line(R"({"job_id":")" + kJob + R"("})"),
        line("{not json"), line("[1,2]")})
    EXPECT_FALSE(parse_run_end_line(bad)) << bad;
}

TEST_F(RunEnds, AKeptEndAnswersForTheRowUntilItIsWritten) {
  test::TempDir dir;
  auto db = test::make_state_db(
      dir / "state.db", "INSERT INTO job_state (job_id, status, phase, epub_id, updated_at, extra) VALUES ('" + kJob +
                            "', 'running', 'translating', '0123456789ab', 10.0, '{\"done_indices\":[0]}');"
                            "INSERT INTO job_state (job_id, status, updated_at) VALUES ('done', 'complete', 5.0);");
  db::RunEndRow end{kJob, "failed", "The disk is full: x", "error.diskFull", R"({"detail":"x"})", 20.0};
  // Kept but not yet written (its database is not there to take it).
  note_run_end(end, dir / "missing" / "state.db");
  // Laid over a running row: the end's status and keys, the row's own fields kept.
  auto read = with_run_end(db::load_job_status(db, kJob), kJob, false);
  ASSERT_TRUE(read && *read);
  const Json& row = **read;
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["phase"], "failed");
  EXPECT_EQ(row["error"], "The disk is full: x");
  EXPECT_EQ(row["epub_id"], "0123456789ab");
  Json extra = extra_of(row);
  EXPECT_EQ(extra["error_key"], "error.diskFull");
  EXPECT_EQ(extra["error_params"], Json({{"detail", "x"}}));
  EXPECT_EQ(extra["done_indices"], Json::array({0}));
  // No row, and a read that failed, answer a row made from the end alone.
  auto made = with_run_end(Result<std::optional<Json>>(std::optional<Json>{}), kJob, true);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((**made)["status"], "failed");
  EXPECT_TRUE((**made).contains("chapter_labels"));
  auto failed = with_run_end(Result<std::optional<Json>>(fail("file is not a database")), kJob, false);
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((**failed)["job_id"], kJob);
  // Another run's read is untouched, and the lists leave the ended run out.
  auto other = with_run_end(db::load_job_status(db, "done"), "done", false);
  EXPECT_EQ((**other)["status"], "complete");
  Json list = without_ended_runs(Json::array({{{"job_id", kJob}}, {{"job_id", "done"}}}));
  EXPECT_EQ(list, Json::array({{{"job_id", "done"}}}));

  // Once the database takes it, the end is in the row and no longer kept.
  flush_run_ends(db);
  EXPECT_FALSE(pending_run_end(kJob));
  test::FixtureDb f(db);
  EXPECT_EQ(f.text("SELECT status FROM job_state WHERE job_id = '" + kJob + "'"), "failed");
  EXPECT_EQ(f.text("SELECT json_extract(extra, '$.error_key') FROM job_state WHERE job_id = '" + kJob + "'"),
            "error.diskFull");
  EXPECT_EQ(f.text("SELECT json_extract(extra, '$.error_params.detail') FROM job_state WHERE job_id = '" + kJob + "'"),
            "x");
  EXPECT_EQ(f.number("SELECT json_array_length(extra, '$.done_indices') FROM job_state WHERE job_id = '" + kJob + "'"),
            1.0);
}

TEST(RecordRunEnd, WritesOnlyRowsThatHaveNotEndedAndInsertsAMissingOne) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db",
                                "INSERT INTO job_state (job_id, status, updated_at, extra) VALUES "
                                "('running', 'running', 1.0, 'not json'), ('interrupted', 'interrupted', 1.0, NULL),"
                                "('cancelled', 'cancelled', 1.0, '{}');");
  for (const char* id : {"running", "interrupted", "cancelled", "never-written"})
    ASSERT_TRUE(db::record_run_end(db, {id, "failed", "why", "error.diskFull", std::nullopt, 30.0})) << id;
  test::FixtureDb f(db);
  for (const char* id : {"running", "interrupted", "never-written"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.text(std::string("SELECT status FROM job_state WHERE job_id = '") + id + "'"), "failed");
    EXPECT_EQ(f.text(std::string("SELECT error FROM job_state WHERE job_id = '") + id + "'"), "why");
    EXPECT_EQ(f.number(std::string("SELECT finished_at FROM job_state WHERE job_id = '") + id + "'"), 30.0);
    EXPECT_EQ(f.text(std::string("SELECT json_extract(extra, '$.error_key') FROM job_state WHERE job_id = '") + id + "'"),
              "error.diskFull");
  }
  EXPECT_EQ(f.text("SELECT status FROM job_state WHERE job_id = 'cancelled'"), "cancelled");
  EXPECT_EQ(f.text("SELECT error FROM job_state WHERE job_id = 'cancelled'"), std::nullopt);
  // No job table: nothing to write into.
  auto bare = test::make_state_db(dir / "bare.db", "", test::Schema::None);
  EXPECT_TRUE(db::record_run_end(bare, {"x", "failed", "why", std::nullopt, std::nullopt, 1.0}));
}
