// The sentences for a state database that cannot be used, and the check a run's start makes.
#include <gtest/gtest.h>

#include "db/problems.hpp"
#include "support/db_fixture.hpp"
#include "support/small_disk.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
namespace fs = std::filesystem;

// The wording is chosen from the text of the SQLite error. The sentences name the database file,
// except the one for a full disk, which names its folder because that is where space is needed.
TEST(StateDbProblem, EachKindOfFailureSaysWhatToDo) {
  const fs::path db = "/data/Orvik/state.db";
  struct Case {
    const char* error;
    const char* starts;
    // An empty string is found in any text, so a row without advice checks only the opening words.
    const char* advice;
  };
  const Case cases[] = {
      {"file is not a database", "Orvik's state database /data/Orvik/state.db is damaged (file is not a database).",
       "move the file aside"},
      {"database disk image is malformed", "Orvik's state database /data/Orvik/state.db is damaged", "move the file aside"},
      {"database or disk is full", "The disk is full: database or disk is full (/data/Orvik).", "Free some space"},
      {"attempt to write a readonly database", "Orvik's state database /data/Orvik/state.db cannot be written",
       "writable for your user"},
      {"database is locked", "Orvik's state database /data/Orvik/state.db is busy (database is locked).", "in a moment"},
      {"unable to open database file: /data/Orvik/state.db", "Orvik's state database /data/Orvik/state.db cannot be opened",
       "belong to your user"},
      {"no such column: x", "Orvik's state database /data/Orvik/state.db cannot be used (no such column: x).", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string s = state_db_problem(db, c.error);
    EXPECT_TRUE(s.starts_with(c.starts)) << s;
    EXPECT_NE(s.find(c.advice), std::string::npos) << s;
  }
}

TEST(StateDbUsable, ASoundDatabaseOrNoneYetPassesADamagedOneIsRefused) {
  test::TempDir dir;
  EXPECT_TRUE(check_state_db_usable(test::make_state_db(dir / "state.db")));
  EXPECT_TRUE(check_state_db_usable(dir / "new.db"));                 // the engine makes it
  EXPECT_TRUE(check_state_db_usable(dir / "no-folder" / "state.db"));  // and its folder
  // These bytes do not begin with the SQLite file header, which gives the error the sentence below
  // quotes.
  test::spit(dir / "bad.db", std::string(8192, 'x'));
  auto bad = check_state_db_usable(dir / "bad.db");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("is damaged (file is not a database)"), std::string::npos) << bad.error();
  // The check must leave a damaged file byte for byte as it was.
  EXPECT_EQ(test::slurp(dir / "bad.db"), std::string(8192, 'x'));
}

TEST(StateDbUsable, AFullDiskIsRefused) {
  test::TempDir dir;
  test::SmallDisk disk(dir / "lib", 4u << 20);
  // Not every machine lets a test mount a 4 MiB disk; without one the test is skipped, not failed.
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  auto db = test::make_state_db(dir / "lib" / "state.db");
  // The database is made before the disk is filled, so lack of space is the only thing wrong with
  // it.
  ASSERT_TRUE(disk.fill());
  auto full = check_state_db_usable(db);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().starts_with("The disk is full: ")) << full.error();
  disk.free_space();
  // The same file passes once there is room, so the refused check left no lasting mark.
  EXPECT_TRUE(check_state_db_usable(db));
}
