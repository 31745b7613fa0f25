// The polish panel's two checks: the book id is checked before anything else, and the engine gets
// the arguments it expects.
#include <gtest/gtest.h>

#include "previews/polish_checks.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

TEST(PolishCheckRuns, IdRuleAndArguments) {
  for (const char* bad : {"0123456789a", "0123456789abc", "0123456789aB", ""}) {
    EXPECT_EQ(previews::assess_polish_run(bad).error(), std::string("invalid epub_id: ") + bad);
    EXPECT_EQ(previews::count_edits_run(bad).error(), std::string("invalid epub_id: ") + bad);
  }
  test::TempDir lib;
  {
    test::ScopedEnv db{"ORVIK_STATE_DB", (lib / "state.db").string()};
    auto run = previews::assess_polish_run("0123456789ab");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->subcommand, "assess-polish");
    EXPECT_EQ(run->args, std::vector<std::string>{(lib / "0123456789ab" / "chapters").string()});
    EXPECT_FALSE(run->with_keys);
  }
  test::ScopedEnv root{"ORVIK_STATE_DB", "/"};
  EXPECT_EQ(previews::assess_polish_run("0123456789ab").error(), "state_db_path has no parent directory");
  auto count = previews::count_edits_run("0123456789ab");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(count->subcommand, "count-edits");
  EXPECT_EQ(count->args, std::vector<std::string>{"0123456789ab"});
}

}  // namespace
}  // namespace orvik
