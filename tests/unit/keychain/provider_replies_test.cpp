/*
 * Feeds fixed provider texts to the reply parsers and checks what they make of them: whether an
 * error text reports a quota of zero, and what balance a DeepSeek or OpenRouter reply holds. Both
 * balance parsers fill the same kind of record, with gaps where the reply gives no usable value,
 * and return nothing when its shape is wrong. The last test alone touches process-wide state, the
 * numeric locale, and sets it to "C" before its checks.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "keychain/provider_replies.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::keychain;

TEST(ZeroQuota, Cases) {
  // A match is lower-case "limit", optional spaces, ":" or "=", optional spaces, then a 0 that no
  // digit or point follows, so 0.5, 01 and 10 fail. Tabs and line breaks do not count as spaces.
  // The search goes on after a miss, as with "limit: 5 and later limit: 0)", and "limit" may end a
  // longer word.
  struct Case {
    const char* text;
    bool zero;
  } cases[] = {
      {"quota exceeded, limit: 0, model: x", true},
      {"limit: 0", true},
      {"limit   =   0 per day", true},
      {"QuotaFailure quota_limit_value=0}", false},  // '_' follows "limit": not ':' or '='
      {"generate_content_free_tier_requests, limit:0", true},
      {"limit: 0.5", false},
      {"limit: 10", false},
      {"limit: 01", false},
      {"limit: -0", false},
      {"Limit: 0", false},
      {"limit\t: 0", false},
      {"limit:\n0", false},
      {"limit: 5 and later limit: 0)", true},
      {"sublimit=0", true},
      {"limit:", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zero_quota_error(c.text), c.zero) << c.text;
}

TEST(DeepSeekBalance, Cases) {
  EXPECT_FALSE(parse_deepseek_balance(Json::parse(R"({"balance_infos":[]})")));
  EXPECT_FALSE(parse_deepseek_balance(Json::parse(R"({"is_available":true})")));
  // The first entry is taken, whatever its currency; the USD one behind it is ignored.
  auto b = parse_deepseek_balance(Json::parse(
      R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.00"},{"currency":"USD","total_balance":"1"}]})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(to_compact(to_json(*b)),
            R"({"provider":"deepseek","currency":"CNY","remaining":110.0,"used":null,"is_available":true})");
  // An unreadable amount leaves a gap but keeps the record. A currency that is missing or not text
  // becomes USD, while an empty text stays empty.
  struct Case {
    const char* reply;
    std::optional<double> remaining;
    const char* currency;
  } cases[] = {
      {R"({"balance_infos":[{"total_balance":3.5}]})", 3.5, "USD"},
      {R"({"balance_infos":[{"total_balance":" 3.5"}]})", std::nullopt, "USD"},
      {R"({"balance_infos":[{"total_balance":"abc","currency":""}]})", std::nullopt, ""},
      {R"({"balance_infos":[{"total_balance":null,"currency":7}]})", std::nullopt, "USD"},
      {R"({"balance_infos":[{"total_balance":"0x10"}]})", std::nullopt, "USD"},
  };
  for (const auto& c : cases) {
    auto r = parse_deepseek_balance(Json::parse(c.reply));
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(r->remaining, c.remaining) << c.reply;
    EXPECT_EQ(r->currency, c.currency) << c.reply;
    // Without is_available the account counts as not available.
    EXPECT_FALSE(r->is_available) << c.reply;
  }
}

TEST(OpenRouterCredits, Cases) {
  auto b = parse_openrouter_credits(Json::parse(R"({"data":{"total_credits":10,"total_usage":2.5}})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(to_compact(to_json(*b)),
            R"({"provider":"openrouter","currency":"USD","remaining":7.5,"used":2.5,"is_available":null})");
  // Usage alone is still reported, but remaining needs both numbers.
  auto only_usage = parse_openrouter_credits(Json::parse(R"({"data":{"total_usage":"2.5"}})"));
  ASSERT_TRUE(only_usage);
  EXPECT_FALSE(only_usage->remaining);
  EXPECT_EQ(only_usage->used, 2.5);
  // The numbers may also stand at the top level, without "data": 4 - 1 = 3.
  auto top = parse_openrouter_credits(Json::parse(R"({"total_credits":"4","total_usage":1})"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->remaining, 3.0);
  EXPECT_FALSE(parse_openrouter_credits(Json::parse(R"({"data":[1]})")));
  EXPECT_FALSE(parse_openrouter_credits(Json::parse(R"("text")")));
}

// The desktop back end runs under the user's locale; a decimal comma there must not change how a
// balance text is read.
TEST(DeepSeekBalance, NumericTextIgnoresTheProcessLocale) {
  test::TempDir dir;
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir.path() / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot build a locale with a decimal comma";
  // Set before setlocale, which looks there for the locale just built.
  test::ScopedEnv locpath{"LOCPATH", dir.path().string()};
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "the built locale cannot be used";
  auto b = parse_deepseek_balance(Json::parse(R"({"balance_infos":[{"currency":"CNY","total_balance":"110.50"}]})"));
  auto o = parse_openrouter_credits(Json::parse(R"({"data":{"total_credits":"10.5","total_usage":"0.25"}})"));
  // Put back before the ASSERTs, which may return early and leave the decimal comma to later
  // tests.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(b);
  // A parser that followed the locale would stop at the point and read 110.
  EXPECT_EQ(b->remaining, 110.5);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->remaining, 10.25);
}
