// The Gemini tier probe, live and hand-entered balances, in process against a loopback fake.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "accounts/balances.hpp"
#include "accounts/tier.hpp"
#include "ui_stores/ui_stores.hpp"
#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/command_call.hpp"
#include "support/db_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/test_env.hpp"

namespace orvik::accounts {
namespace {

// Gives each test its own home directory and a fake provider server on loopback. The order of the
// members matters: runtime takes its path from home, and the three provider variables take their
// address from fake. Destruction runs in reverse, so the server outlives the variables that point
// at it.
struct AccountHome : testing::Test {
  test::FakeHome home;
  // Session bus clients fall back on a socket under XDG_RUNTIME_DIR when no bus address is set, so
  // both variables are replaced to keep the tests off the real desktop session.
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  test::FakeHttp fake;
  test::ScopedEnv gemini{"ORVIK_TEST_PROVIDER_BASE_GEMINI", fake.base()};
  test::ScopedEnv deepseek{"ORVIK_TEST_PROVIDER_BASE_DEEPSEEK", fake.base()};
  test::ScopedEnv openrouter{"ORVIK_TEST_PROVIDER_BASE_OPENROUTER", fake.base()};
  // The master key is held for the whole process, so one left by an earlier test would not fit
  // this home. This body runs once all members, and with them the environment, are in place; the
  // destructor's body runs before any of them is gone.
  AccountHome() { keychain::forget_master_key_for_tests(); }
  ~AccountHome() override { keychain::forget_master_key_for_tests(); }
};

TEST(TierProbe, RequestAndClassification) {
  auto r = build_tier_probe_request("g-key", "https://h");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://h/v1beta/models/gemini-3.1-pro-preview:generateContent");
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"x-goog-api-key", "g-key"}));
  EXPECT_EQ(r.body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":1}})");
  struct Case {
    int status;
    const char* body;
    TierProbe want;
  };
  // Only a 429 whose text contains exactly "limit: 0" means the free tier. "limit: 250" and
  // "Limit: 0" don't contain it, and with a 401 the text doesn't count.
  const Case cases[] = {{200, "", TierProbe::Paid},
                        {204, "", TierProbe::Paid},
                        {429, R"({"error":{"message":"quota exceeded, limit: 0, model: pro"}})", TierProbe::Free},
                        {429, "limit: 250", TierProbe::Undetermined},
                        {429, "Limit: 0", TierProbe::Undetermined},
                        {401, "limit: 0", TierProbe::Undetermined},
                        {500, "", TierProbe::Undetermined}};
  for (const auto& c : cases) EXPECT_EQ(classify_tier_reply(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST_F(AccountHome, EnsureTierRefreshesUnlessPaidAndKeepsTheTierWhenOffline) {
  struct Case {
    const char* stored;  // nullptr: none
    bool key;
    int status;
    const char* body;
    Json answer;
    const char* stored_after;
    std::size_t requests;
  };
  // Without a key no request is made: a stored "paid" stands, but a stored "free" is cleared. With
  // a key the probe decides, and an answer that settles nothing clears the tier as well. "Paid"
  // with a capital isn't taken as paid, so it is probed and then stored in lower case.
  const Case cases[] = {
      {"free", false, 200, "", nullptr, nullptr, 0},
      {"paid", false, 200, "", "paid", "paid", 0},
      {nullptr, true, 429, "limit: 0", "free", "free", 1},
      {"free", true, 429, "limit: 250", nullptr, nullptr, 1},
      {"free", true, 403, "", nullptr, nullptr, 1},
      {"Paid", true, 200, "", "paid", "paid", 1},
  };
  // The fake keeps its requests from row to row, so the expected count is a running total: 0, 0,
  // 1, 2, 3, 4.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    (void)keychain::set_gemini_tier_value(c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
    // The rows share one home, so the key is set or removed anew for each. In the first row there
    // is none yet, and removing it must still succeed.
    if (c.key) ASSERT_TRUE(keychain::store_key("gemini", "g-key"));
    else ASSERT_TRUE(keychain::remove_key("gemini"));
    fake.reply(c.status, c.body);
    EXPECT_EQ(test::wait_task(ensure_gemini_tier()), c.answer) << (c.stored ? c.stored : "-");
    EXPECT_EQ(get_gemini_tier(), c.stored_after ? Json(c.stored_after) : Json(nullptr));
    seen += c.requests;
    EXPECT_EQ(fake.requests().size(), seen) << (c.stored ? c.stored : "-");
  }
  EXPECT_EQ(fake.requests().back().header("x-goog-api-key"), "g-key");

  // No answer at all (nothing listens): the stored tier stands.
  (void)keychain::set_gemini_tier_value("free");
  // Replaces the fixture's address for the rest of the test. The key stored by the last row is
  // still there and is needed: without one, the stored "free" would be cleared before any
  // connection was tried, as in the first row.
  test::ScopedEnv closed{"ORVIK_TEST_PROVIDER_BASE_GEMINI", "http://127.0.0.1:9"};
  EXPECT_EQ(test::wait_task(ensure_gemini_tier()), "free");
  EXPECT_EQ(get_gemini_tier(), "free");
}

TEST_F(AccountHome, NoKeyStoreAtAllEnsureWritesAnEmptyStore) {
  EXPECT_EQ(test::wait_task(ensure_gemini_tier()), nullptr);
  // Clearing a tier that was never stored still writes the file, as an empty object.
  EXPECT_EQ(test::slurp(home.app_data() / "api_keys.json"), "{}");
}

TEST_F(AccountHome, LiveBalancesAskOnlyDeepSeekAndOpenRouter) {
  // A stored key is not enough: anthropic is never asked for a balance. Both this call and the one
  // without a key must leave the fake's list of requests empty.
  ASSERT_TRUE(keychain::store_key("anthropic", "a-key"));
  EXPECT_EQ(test::wait_task(get_account_balance("anthropic")), nullptr);
  EXPECT_EQ(test::wait_task(get_account_balance("deepseek")), nullptr);  // no key
  EXPECT_TRUE(fake.requests().empty());

  ASSERT_TRUE(keychain::store_key("deepseek", "ds-key"));
  fake.reply(200, R"({"is_available":false,"balance_infos":[{"currency":"CNY","total_balance":"110.00"}]})");
  // DeepSeek sends the total as the string "110.00", and it comes back as a number. Its reply has
  // no usage figure, so used is null.
  EXPECT_EQ(test::wait_task(get_account_balance("deepseek")).dump(),
            R"({"provider":"deepseek","currency":"CNY","remaining":110.0,"used":null,"is_available":false})");
  auto seen = fake.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/user/balance");
  EXPECT_EQ(seen.header("authorization"), "Bearer ds-key");

  ASSERT_TRUE(keychain::store_key("openrouter", "or-key"));
  fake.reply(200, R"({"data":{"total_credits":10,"total_usage":12.5}})");
  // Remaining is credits minus usage, 10 - 12.5 = -2.5. It stays negative here, whereas a
  // hand-entered balance stops at zero.
  EXPECT_EQ(test::wait_task(get_account_balance("openrouter")).dump(),
            R"({"provider":"openrouter","currency":"USD","remaining":-2.5,"used":12.5,"is_available":null})");
  EXPECT_EQ(fake.requests().back().target, "/api/v1/credits");

  // A refused key, a body that isn't JSON and a reply without data all end as null, so the caller
  // can't tell them apart.
  for (auto [status, body] : {std::pair{401, "{}"}, std::pair{200, "not json"}, std::pair{200, R"({"data":null})"}}) {
    fake.reply(status, body);
    EXPECT_EQ(test::wait_task(get_account_balance("openrouter")), nullptr) << status << " " << body;
  }
}

// The page's preferences and the hand-entered balances share ui_prefs.json: written at once from
// many threads, no value is lost, and a balance is never read without the time it was entered.
TEST_F(AccountHome, WritersOfThePreferencesAtOnceLoseNothing) {
  auto db = home.dir.path() / "Library" / "state.db";
  test::ScopedEnv dbenv{"ORVIK_STATE_DB", db.string()};
  std::filesystem::create_directories(db.parent_path());
  test::make_state_db(db);
  constexpr int kPrefs = 80, kBalances = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing) {
      // The amount and its time are two separate preferences. A time of zero or less beside an
      // amount would mean that the reader saw one without the other.
      auto b = get_manual_balance("openai");
      if (b && b->entered_at <= 0) ++torn;
    }
  });
  std::thread prefs([&] {
    // Every write uses a key of its own, so a write that overwrote the file from an older copy
    // would show up below as a missing key.
    for (int i = 0; i < kPrefs; ++i) EXPECT_TRUE(ui_stores::set_ui_pref_num(fmt::format("p{}", i), i));
  });
  std::thread balances([&] {
    // Even rounds set an amount and odd rounds clear it. The last round is 39, so openai ends
    // cleared, which is why neither of its two keys may remain.
    for (int i = 0; i < kBalances; ++i)
      EXPECT_TRUE(set_manual_balance("openai", i % 2 ? std::nullopt : std::optional<double>(i)));
    EXPECT_TRUE(set_manual_balance("gemini", 7.0));
  });
  prefs.join();
  balances.join();
  // Cleared only after both writers are done, so that the reader runs alongside all their writes,
  // and before reader.join(), which would otherwise never return.
  writing = false;
  reader.join();
  EXPECT_EQ(torn, 0);
  auto stored = ui_stores::load_ui_prefs();
  for (int i = 0; i < kPrefs; ++i) EXPECT_EQ(stored.count(fmt::format("p{}", i)), 1u) << i;
  EXPECT_EQ(stored.count("balance.manual.openai"), 0u);
  EXPECT_EQ(stored.count("balance.manual.openai.at"), 0u);
  EXPECT_EQ(stored["balance.manual.gemini"], 7.0);
}

TEST_F(AccountHome, HandEnteredBalanceFallsByTheRunsRecordedSince) {
  auto db = home.dir.path() / "Library" / "state.db";
  test::ScopedEnv dbenv{"ORVIK_STATE_DB", db.string()};
  std::filesystem::create_directories(db.parent_path());
  test::make_state_db(db);
  ASSERT_TRUE(set_manual_balance("gemini", 20.0));
  EXPECT_EQ(ui_stores::get_ui_pref_num("balance.manual.gemini", 0), 20.0);
  double at = ui_stores::get_ui_pref_num("balance.manual.gemini.at", 0);
  // The lookup above falls back on 0, so this shows that a real time in seconds was stored with
  // the amount.
  EXPECT_GT(at, 1.7e9);
  auto b = get_manual_balance("gemini");
  ASSERT_TRUE(b);
  // The time is printed through Json as well, so that both sides write the number with the same
  // digits.
  EXPECT_EQ(b->to_json().dump(),
            fmt::format(R"({{"provider":"gemini","amount":20.0,"entered_at":{},"spent_since":0.0,"remaining":20.0,)"
                        R"("counted_jobs":0,"unattributed_jobs":0}})",
                        Json(at).dump()));

  // Only j1 is charged to gemini: 20 - 3.5 = 16.5. j2 ran a model of another provider, j3 has no
  // model or cost and counts as unattributed, j4 is still running, and j0 is ten seconds older
  // than the entry.
  test::make_state_db(db, fmt::format("INSERT INTO job_state (job_id, status, model, cost_usd, updated_at) VALUES "
                                      "('j1','completed','gemini/gemini-3.5-flash-lite',3.5,{0}),"
                                      "('j2','completed','claude-x',9.0,{0}),"
                                      "('j3','completed',NULL,NULL,{0}),"
                                      "('j4','running',NULL,NULL,{0}),"
                                      "('j0','completed','gemini/x',100.0,{1});",
                                      at + 1, at - 10));
  b = get_manual_balance("gemini");
  EXPECT_EQ(b->spent_since, 3.5);
  EXPECT_EQ(b->remaining, 16.5);
  EXPECT_EQ(b->counted_jobs, 1u);
  EXPECT_EQ(b->unattributed_jobs, 1u);
  ASSERT_TRUE(set_manual_balance("anthropic", 5.0));
  // Spend above the amount: nothing left, never below zero. (This run is newer than the entry.)
  test::make_state_db(db, fmt::format("INSERT INTO job_state (job_id, status, model, cost_usd, updated_at) VALUES "
                                      "('j9','completed','claude-y',7.0,{});",
                                      ui_stores::get_ui_pref_num("balance.manual.anthropic.at", 0) + 1));
  // 5 - 7 = -2 is cut to 0. Counting the 9.0 of j2, also a claude model, would not change that.
  EXPECT_EQ(get_manual_balance("anthropic")->remaining, 0.0);

  struct Refusal {
    const char* provider;
    std::optional<double> amount;
    const char* error;
  };
  // The provider is checked even when the call would only clear a balance, as the custom row
  // shows.
  for (const auto& r : {Refusal{"deepseek", 1.0, "deepseek reports its own balance"},
                        Refusal{"custom", std::nullopt, "custom reports its own balance"},
                        Refusal{"openai", -5.0, "a balance cannot be negative"}}) {
    auto st = set_manual_balance(r.provider, r.amount);
    ASSERT_FALSE(st) << r.provider;
    EXPECT_EQ(st.error(), r.error);
  }
  // Zero is a valid amount; only values below it are refused.
  EXPECT_TRUE(set_manual_balance("openai", 0.0));
  EXPECT_EQ(get_manual_balance("openrouter"), std::nullopt);

  ASSERT_TRUE(set_manual_balance("gemini", std::nullopt));
  EXPECT_EQ(get_manual_balance("gemini"), std::nullopt);
  auto prefs = ui_stores::load_ui_prefs();
  // Clearing removes the time along with the amount, so no time is left without its balance.
  EXPECT_FALSE(prefs.contains("balance.manual.gemini.at"));
  EXPECT_TRUE(set_manual_balance("mistral", std::nullopt));  // nothing there: fine
}

}  // namespace
}  // namespace orvik::accounts
