#include <gtest/gtest.h>

#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

using namespace orvik;

// The schema applies twice without harm (the engine applies it on every start) and keeps the
// storage classes the readers demand.
TEST(Schema, IdempotentAndKeepsStorageClasses) {
  test::TempDir dir;
  auto path = test::make_state_db(dir / "state.db");
  test::make_state_db(path,
                      "INSERT INTO job_state (job_id, updated_at, cost_usd, current_chapter) "
                      "VALUES ('a', 5, 2, 3);");
  test::FixtureDb db(path);
  EXPECT_EQ(db.text("SELECT typeof(updated_at) FROM job_state"), "real");
  EXPECT_EQ(db.text("SELECT typeof(cost_usd) FROM job_state"), "real");
  EXPECT_EQ(db.text("SELECT typeof(current_chapter) FROM job_state"), "integer");
  EXPECT_EQ(db.number("SELECT cancelled FROM job_state"), 0.0);
  // The application's own upsert of three columns works against the schema.
  db.exec("INSERT INTO job_state (job_id, cancelled, updated_at) VALUES ('a', 1, 9.5) "
          "ON CONFLICT(job_id) DO UPDATE SET cancelled = 1, updated_at = 9.5");
  EXPECT_EQ(db.number("SELECT cancelled FROM job_state WHERE job_id = 'a'"), 1.0);
  EXPECT_EQ(db.number("SELECT current_chapter FROM job_state WHERE job_id = 'a'"), 3.0);
}

#include "db/schema.hpp"

TEST(Schema, EmbeddedCopyCreatesTheTablesInAnEmptyFile) {
  test::TempDir dir;
  EXPECT_EQ(std::string(db::schema_sql()), test::schema_sql());
  auto conn = db::Connection::open_write(dir / "state.db");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(db::apply_schema(*conn));
  ASSERT_TRUE(db::apply_schema(*conn));
  for (const char* t : {"job_state", "job_chapters", "batch_state", "glossary_batch_state"}) EXPECT_TRUE(db::table_exists(*conn, t)) << t;
}
