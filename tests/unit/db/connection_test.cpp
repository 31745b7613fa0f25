/*
 * Pins down how the state database is opened, probed and read, down to the exact error texts.
 * Tests open a Connection for reading or writing on a path in a temporary folder, then prepare
 * statements, run the table probes or call load_job_status, which takes the path itself. Errors
 * come back as values, so each test first checks whether a result is present and then reads either
 * its content or its message. The cases separate a database that does not exist yet, which is
 * normal for a reader, from one that is damaged, locked or wrongly typed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/job_reads.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
using testing::HasSubstr;
using testing::MatchesRegex;
namespace fs = std::filesystem;

TEST(StateDbOpen, MissingFileFailsReadsButWriteOpenCreatesIt) {
  test::TempDir dir;
  fs::path db = dir / "state.db";
  auto r = Connection::open_read(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unable to open database file: " + db.string());
  // A reader of runs finds none in a database the engine has not made yet.
  EXPECT_EQ(load_job_status(db, "x").value(), std::nullopt);
  // Neither read attempt may leave a file behind. An empty database would turn the "no such run"
  // answer into a missing-table error at the next load_job_status.
  EXPECT_FALSE(fs::exists(db));

  auto w = Connection::open_write(db);
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(fs::exists(db));
  // Opening for writing creates the file only. The tables are not part of it, so a caller cannot
  // count on them after a successful open.
  EXPECT_FALSE(table_exists(*w, "job_state"));
  // A folder that does not exist is not created.
  auto nested = Connection::open_write(dir / "no" / "state.db");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "unable to open database file: " + (dir / "no" / "state.db").string());
}

// SQLite takes file names as UTF-8, while a path here may hold arbitrary bytes. The path is
// refused before SQLite reports on it, and the message shows the bad byte as U+FFFD so that the
// error text itself stays valid UTF-8.
TEST(StateDbOpen, PathThatIsNotUtf8IsRefused) {
  auto r = Connection::open_read(fs::path("/tmp/\xFF.db"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid path: /tmp/\xEF\xBF\xBD.db");
}

TEST(StateDbOpen, ReadConnectionCannotWriteAndALockIsReported) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db");
  auto c = Connection::open_read(db);
  ASSERT_TRUE(c);
  // Preparing an INSERT succeeds on a read connection; the refusal comes only when the statement
  // runs. Callers therefore have to check the result of execute as well as that of prepare.
  auto st = Statement::prepare(*c, "INSERT INTO job_state (job_id) VALUES ('a')");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->execute().error(), "attempt to write a readonly database");
  // A write lock held by another connection: the read waits, then reports the lock.
  test::FixtureDb holder(db);
  holder.exec("BEGIN EXCLUSIVE; INSERT INTO job_state (job_id, updated_at) VALUES ('h', 1.0);");
  // The connection that meets the lock is a writer running an UPDATE. The holder keeps its
  // exclusive transaction open until the ROLLBACK at the end of the test.
  auto w = Connection::open_write(db);
  ASSERT_TRUE(w);
  sqlite3_busy_timeout(w->handle(), 50);  // shorten the wait for the test
  auto ins = Statement::prepare(*w, "UPDATE job_state SET cancelled = 1");
  // Preparing may need to read the schema and so can hit the lock before execution does. Either
  // step may report it, and the text must be the same.
  std::string err = ins ? ins->execute().error() : ins.error();
  EXPECT_EQ(err, "database is locked");
  holder.exec("ROLLBACK;");
}

TEST(StateDbErrors, MissingTableNamesTheStatementAndOffset) {
  test::TempDir dir;
  auto db = test::make_state_db(dir / "state.db", "", test::Schema::None);
  auto r = load_job_status(db, "j");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), MatchesRegex("no such table: job_state in SELECT job_id, status, .* FROM job_state "
                                      "WHERE job_id = \\?1 at offset [0-9]+"));
  // The offset is where SQLite points, the table's name.
  const std::string sql_start = "SELECT job_id, status";
  // The message has the form "<error> in <sql> at offset <n>". Skipping the 4 characters of " in "
  // gives the start of the SQL, and the last " at offset " gives its end.
  auto in = r.error().find(" in ") + 4;
  auto at = r.error().rfind(" at offset ");
  std::string sql = r.error().substr(in, at - in);
  EXPECT_EQ(sql.rfind(sql_start, 0), 0u);
  // Adding 11 skips " at offset " to reach the number. It counts from 0 at the start of the SQL,
  // so the 9 characters found there must spell the table name exactly; an offset wrong by one
  // would shift them.
  EXPECT_EQ(sql.substr(std::stoul(r.error().substr(at + 11)), 9), "job_state");
}

// Strict storage-class reads: each case is a row that load_job_status must refuse.
TEST(StateDbErrors, StorageClassFailuresGiveTheExactTexts) {
  struct Case {
    const char* insert;
    const char* message;
  };
  // Indexes count from 0 in the order of the SELECT list. Nothing is converted to make a value
  // fit: 2.5 is not truncated to a chapter number. The CASTs keep the bytes and change only the
  // storage class to Text, which gets malformed UTF-8 past the class check. In 41 ff 42 the byte
  // at index 1 can never be valid, whereas 41 e2 82 stops inside a three-byte sequence, hence the
  // two different messages.
  const Case cases[] = {
      {"INSERT INTO job_state (job_id, updated_at) VALUES ('j', NULL)",
       "Invalid column type Null at index: 15, name: updated_at"},
      {"INSERT INTO job_state (job_id, updated_at, current_chapter) VALUES ('j', 1.0, 2.5)",
       "Invalid column type Real at index: 9, name: current_chapter"},
      {"INSERT INTO job_state (job_id, updated_at, cancelled) VALUES ('j', 1.0, 'yes')",
       "Invalid column type Text at index: 8, name: cancelled"},
      {"INSERT INTO job_state (job_id, updated_at, status) VALUES ('j', 1.0, x'00ff')",
       "Invalid column type Blob at index: 1, name: status"},
      {"INSERT INTO job_state (job_id, updated_at, cost_usd) VALUES ('j', 1.0, 'cheap')",
       "Invalid column type Text at index: 18, name: cost_usd"},
      // Unreadable JSON in extra is lenient, but extra of the wrong storage class is not.
      {"INSERT INTO job_state (job_id, updated_at, extra) VALUES ('j', 1.0, x'7b7d')",
       "Invalid column type Blob at index: 19, name: extra"},
      {"INSERT INTO job_state (job_id, updated_at, model) VALUES ('j', 1.0, CAST(x'41ff42' AS TEXT))",
       "Conversion error from type Text at index: 7, invalid utf-8 sequence of 1 bytes from index 1"},
      {"INSERT INTO job_state (job_id, updated_at, model) VALUES ('j', 1.0, CAST(x'41e282' AS TEXT))",
       "Conversion error from type Text at index: 7, incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto db = test::make_state_db(dir / "state.db", c.insert);
    auto r = load_job_status(db, "j");
    ASSERT_FALSE(r) << c.insert;
    EXPECT_EQ(r.error(), c.message) << c.insert;
  }
}

TEST(StateDbReads, IntegerInRealColumnReadsAsFloatAndRowIsExact) {
  test::TempDir dir;
  // Starting without the standard schema lets the CREATE TABLE below define job_state. With a
  // declared REAL type, SQLite would turn the 100 into 100.0 on insert, and the conversion on
  // reading would go untested.
  auto db = test::make_state_db(dir / "state.db", "", test::Schema::None);
  // A table without declared types keeps whatever class the engine wrote.
  test::make_state_db(db,
                      "CREATE TABLE job_state (job_id, status, phase, phase_label, epub_id, job_kind, "
                      "target_language, model, cancelled, current_chapter, total_chapters, error, output_path, "
                      "submitted_at, finished_at, updated_at, usage_by_model, glossary_cost_usd, cost_usd, extra);"
                      "INSERT INTO job_state VALUES ('j', 'running', 'translate', 'Translating', 'abcdefabcdef', "
                      "NULL, 'de', 'gpt-4.1', 0, 3, 10, NULL, NULL, 100, NULL, 200, '{\"m\":1}', NULL, 2, "
                      "'{\"phase_label_key\":\"x\"}');",
                      test::Schema::None);
  auto r = load_job_status(db, "j");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  // Times and costs stored as integers come out as floats, 100 as 100.0, while chapters and
  // cancelled stay integers. The two JSON columns are passed on as strings, not parsed.
  EXPECT_EQ(to_compact(**r),
            R"({"job_id":"j","status":"running","phase":"translate","phase_label":"Translating",)"
            R"("epub_id":"abcdefabcdef","job_kind":null,"target_language":"de","model":"gpt-4.1","cancelled":0,)"
            R"("current_chapter":3,"total_chapters":10,"error":null,"output_path":null,"submitted_at":100.0,)"
            R"("finished_at":null,"updated_at":200.0,"usage_by_model":"{\"m\":1}","glossary_cost_usd":null,)"
            R"("cost_usd":2.0,"extra":"{\"phase_label_key\":\"x\"}"})");
  EXPECT_EQ(load_job_status(db, "other").value(), std::nullopt);
}

TEST(StateDbProbes, FailingTableTestCountsAsMissingButStrictProbeFails) {
  test::TempDir dir;
  fs::path db = dir / "state.db";
  test::spit(db, std::string(4096, 'x'));  // not a database
  // Opening succeeds because SQLite does not read the file header until the first statement needs
  // it, so the damage only shows in the calls below.
  auto c = Connection::open_read(db);
  ASSERT_TRUE(c);
  EXPECT_FALSE(table_exists(*c, "batch_state"));
  // With the table tests counted as "missing", the filter shrinks to its fixed part. The explicit
  // IS NULL matters: in SQL, NULL != 'polish_preview' is not true, so runs without a kind would
  // otherwise disappear.
  EXPECT_EQ(running_filter_sql(*c), "status = 'running'\n           AND (job_kind IS NULL OR job_kind != 'polish_preview')");
  auto p = probe_table(*c, kProbeJobState);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "file is not a database");
}

TEST(StateDbProbes, FilterHasOneClausePerBatchTable) {
  struct Case {
    const char* drop;
    bool batch, chain;
  };
  // All four combinations of the two tables. A clause that names a dropped table would make any
  // query using the filter fail.
  const Case cases[] = {{"", true, true},
                        {"DROP TABLE batch_state;", false, true},
                        {"DROP TABLE glossary_batch_state;", true, false},
                        {"DROP TABLE batch_state; DROP TABLE glossary_batch_state;", false, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto db = test::make_state_db(dir / "state.db", c.drop);
    auto conn = Connection::open_read(db);
    ASSERT_TRUE(conn);
    std::string f = running_filter_sql(*conn);
    // The search includes "FROM " on purpose. A bare "batch_state" also occurs inside
    // "glossary_batch_state" and would be found even when its own clause is absent.
    EXPECT_EQ(f.find("FROM batch_state") != std::string::npos, c.batch) << c.drop;
    EXPECT_EQ(f.find("FROM glossary_batch_state") != std::string::npos, c.chain) << c.drop;
  }
}
