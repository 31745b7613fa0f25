// What the engine records for a call: the price rule of tests/support/price_cases.json (DeepSeek's
// clock, flat-period prices, dated price changes, batch halving, cache writes and reads), which the
// page's estimate is held to as well.
#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "llm.hpp"

using namespace orvik;
using namespace orvik::engine;

namespace {

// "2026-09-01T17:11:00Z" as seconds since 1970.
double utc_seconds(const std::string& iso) {
  std::tm tm{};
  std::istringstream in(iso);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  EXPECT_FALSE(in.fail()) << iso;
  return static_cast<double>(timegm(&tm));
}

Json price_cases() {
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/tests/support/price_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto cases = parse_lenient(text.str());
  EXPECT_TRUE(cases && cases->is_array());
  return cases ? *cases : Json::array();
}

}  // namespace

TEST(Prices, EveryCaseCostsWhatThePriceRuleSays) {
  Json cases = price_cases();
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    BilledTokens t{c["input"].get<double>(), c["output"].get<double>(), c["cache_write"].get<double>(),
                   c["cache_read"].get<double>()};
    double usd = cost_of(c["model"].get<std::string>(), t, c["batch"].get<bool>(), utc_seconds(c["at"].get<std::string>()));
    EXPECT_NEAR(usd, c["usd"].get<double>(), 1e-12) << c["what"].get<std::string>();
  }
}

TEST(Prices, ACallIsPricedAtTheMomentItWasSentWithItsCachedInputAtTheCachePrice) {
  ChatResult r;
  r.prompt_tokens = 10000;  // every input token, the cached ones included
  r.cache_read_tokens = 6000;
  r.completion_tokens = 500;
  r.started_at = utc_seconds("2026-09-01T17:11:00Z");  // DeepSeek off-peak
  BilledTokens t = billed_tokens(r);
  EXPECT_DOUBLE_EQ(t.input, 4000);
  EXPECT_DOUBLE_EQ(t.cache_read, 6000);
  EXPECT_NEAR(cost_of("deepseek/deepseek-v4-flash", r, false), (4000 * 0.3 + 500 * 1.2 + 6000 * 0.006) * 0.5 / 1e6, 1e-15);
  r.started_at = utc_seconds("2026-09-01T02:00:00Z");  // the same call in a peak window
  EXPECT_NEAR(cost_of("deepseek/deepseek-v4-flash", r, false), (4000 * 0.3 + 500 * 1.2 + 6000 * 0.006) / 1e6, 1e-15);
}
