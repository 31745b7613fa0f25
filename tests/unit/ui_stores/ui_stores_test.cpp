/*
 * Tests the two small JSON stores, one for boolean flags and one for numeric preferences, through
 * both the command table and the direct functions. State passes between calls through files under
 * the app data folder, so each test that touches them creates a FakeHome first. Exact file text is
 * compared where the stored form matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ui_stores/commands.hpp"
#include "ui_stores/ui_stores.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::ui_stores;
using namespace orvik::dispatch;
namespace fs = std::filesystem;

namespace {
// Builds a new command table per call, so nothing in the table carries over. The answer starts as
// a failure, which makes a handler that never replies fail the comparison. The reply has to arrive
// before invoke_handler returns, since out is read right after.
Result<Json> call(const std::string& name, Json args) {
  Result<Json> out = fail("no answer");
  CommandTable table;
  register_ui_store_commands(table);
  bool handled = invoke_handler(table, name, std::move(args), [&](Result<Json> r) { out = std::move(r); }, CallContext{});
  EXPECT_TRUE(handled);
  return out;
}
}  // namespace

TEST(UiStores, NoFileThenFirstSetCreatesIt) {
  test::FakeHome home;
  EXPECT_EQ(call("ui_flag_get", {{"name", "termsAcceptedV1"}}), Json(false));
  EXPECT_EQ(call("ui_pref_get_num", {{"name", "compareRailWidth"}, {"fallback", 260}}), Json(260.0));
  EXPECT_EQ(call("ui_flag_set", {{"name", "termsAcceptedV1"}, {"value", true}}), Json(nullptr));
  EXPECT_EQ(test::slurp(home.app_data() / "ui_flags.json"), "{\n  \"termsAcceptedV1\": true\n}");
  EXPECT_EQ(call("ui_pref_set_num", {{"name", "compareRailWidth"}, {"value", 260}}), Json(nullptr));
  // The integer 260 is stored as a double, hence 260.0 in the file.
  EXPECT_EQ(test::slurp(home.app_data() / "ui_prefs.json"), "{\n  \"compareRailWidth\": 260.0\n}");
  EXPECT_EQ(call("ui_flag_get", {{"name", "termsAcceptedV1"}}), Json(true));
}

TEST(UiStores, MalformedStoresReadEmpty) {
  // One bad value empties the whole store, as does text after the object, though trailing
  // whitespace is accepted.
  struct Case {
    const char* text;
    bool empty;
  } flags[] = {
      {R"({"a":true})", false},
      {"{\"a\":true}\n \t\r\n", false},
      {R"({"a":1})", true},
      {R"({"a":true} x)", true},
      {R"({"a":true}{})", true},
      {R"([true])", true},
      {R"({"a":false,"a":true})", false},
  };
  for (const auto& c : flags) EXPECT_EQ(parse_ui_flags(c.text).empty(), c.empty) << c.text;
  EXPECT_TRUE(parse_ui_flags(R"({"a":false,"a":true})").at("a"));
  EXPECT_TRUE(parse_ui_prefs(R"({"w":"wide"})").empty());
  EXPECT_TRUE(parse_ui_prefs(R"({"w":1e400})").empty());
  EXPECT_EQ(parse_ui_prefs(R"({"w":12})").at("w"), 12.0);
}

TEST(UiStores, MalformedStoreIsReplacedByTheNextSet) {
  test::FakeHome home;
  test::spit(home.app_data() / "ui_prefs.json", R"({"w":"wide","n":3})");
  // "n" is a valid entry, but the bad "w" beside it voids the store, so the fallback 9 comes back.
  // The next set then writes only its own key.
  EXPECT_EQ(get_ui_pref_num("n", 9), 9);
  ASSERT_TRUE(set_ui_pref_num("x", 1.5));
  EXPECT_EQ(test::slurp(home.app_data() / "ui_prefs.json"), "{\n  \"x\": 1.5\n}");
}

TEST(UiStores, NonFiniteRefusedAndFileUntouched) {
  test::FakeHome home;
  ASSERT_TRUE(set_ui_pref_num("a", 1));
  std::string before = test::slurp(home.app_data() / "ui_prefs.json");
  auto st = set_ui_pref_num("a", NAN);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "refusing to store a non-finite preference");
  EXPECT_FALSE(set_ui_pref_num("a", INFINITY));
  EXPECT_EQ(test::slurp(home.app_data() / "ui_prefs.json"), before);
  EXPECT_TRUE(std::isnan(get_ui_pref_num("absent", NAN)));
}

TEST(UiStores, RemoveAbsentDoesNotRewrite) {
  test::FakeHome home;
  ASSERT_TRUE(set_ui_pref_num("balance.manual.deepseek", 4.5));
  auto path = home.app_data() / "ui_prefs.json";
  auto t0 = fs::last_write_time(path);
  // Moving the time back an hour makes a rewrite visible even on a file system with coarse
  // timestamps.
  fs::last_write_time(path, t0 - std::chrono::hours(1));
  ASSERT_TRUE(remove_ui_pref("nothing"));
  EXPECT_EQ(fs::last_write_time(path), t0 - std::chrono::hours(1));
  ASSERT_TRUE(remove_ui_pref("balance.manual.deepseek"));
  EXPECT_EQ(test::slurp(path), "{}");
}

TEST(UiStores, ConcurrentSetsLoseNothing) {
  test::FakeHome home;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      // Keys run from p0 to p79 without overlap (thread 3 at k = 4 writes p34), so a lost update
      // lowers the final count below 80.
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(set_ui_pref_num("p" + std::to_string(i * 10 + k), k));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_ui_prefs().size(), 80u);
}
