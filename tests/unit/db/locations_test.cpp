/*
 * Checks how state_db_path chooses between two environment variables and the home's data folder,
 * and how library_root and logs_dir follow from the parent of that path. The overrides are scoped
 * to their blocks, so one case does not leak into the next.
 */
#include <gtest/gtest.h>

#include "db/locations.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
namespace fs = std::filesystem;

TEST(StateDbPath, ResolutionOrder) {
  test::FakeHome home;
  EXPECT_EQ(state_db_path(), home.app_data() / "state.db");
  {
    test::ScopedEnv v("VURN_STATE_DB", "/srv/old/state.db");
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_db_path(), "/srv/old/state.db");
    // The warning is repeated on the second call, not printed once per process.
    EXPECT_EQ(state_db_path(), "/srv/old/state.db");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(kDeprecatedWarning) + kDeprecatedWarning);
    EXPECT_EQ(std::string(kDeprecatedWarning).size(), 103u);
    test::ScopedEnv o("ORVIK_STATE_DB", "/data/lib/state.db");
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_db_path(), "/data/lib/state.db");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(*library_root(kNoParent), "/data/lib");
    EXPECT_EQ(*logs_dir(), "/data/lib/logs");
  }
  {
    test::ScopedEnv o("ORVIK_STATE_DB", "");
    // A variable set to nothing still counts as set, so there is no fallback here.
    EXPECT_EQ(state_db_path(), "");
    EXPECT_EQ(library_root(kNoParent).error(), "state_db_path has no parent");
    EXPECT_EQ(logs_dir().error(), "state_db_path has no parent directory");
  }
  {
    test::ScopedEnv o("ORVIK_STATE_DB", "state.db");
    EXPECT_EQ(*library_root(kNoParent), "");
  }
  {
    // These bytes are not valid UTF-8, and the variable is then ignored.
    test::ScopedEnv o("ORVIK_STATE_DB", "\xFF\xFE");
    EXPECT_EQ(state_db_path(), home.app_data() / "state.db");
  }
}
