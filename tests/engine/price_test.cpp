// What the engine records for a call: the price rule of tests/support/price_cases.json (DeepSeek's
// clock, flat-period prices, dated price changes, batch halving, cache writes and reads), which the
// page's estimate is held to as well, and the same answers as the page's own code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "common/catalogue.hpp"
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

// The page's estimate and the engine's recorded cost are one rule: every model of the catalogue
// and a few ids outside it, at moments on every side of DeepSeek's clock and of the dated price
// changes, realtime and batch, with cache writes and reads. The page's answers come from its own
// code (tests/engine/page_prices.mjs bundles it).
TEST(Prices, TheEngineAndThePageGiveEveryModelTheSameProviderAndPrice) {
  const std::filesystem::path source(ORVIK_SOURCE_DIR);
  if (!std::filesystem::exists(source / "front-end/node_modules/esbuild")) GTEST_SKIP() << "the front end's npm packages are missing";
  const char* moments[] = {"2026-08-01T12:00:00Z", "2026-09-01T02:30:00Z", "2026-09-01T17:11:00Z", "2026-08-22T02:00:00Z",
                           "2026-09-05T02:00:00Z", "2026-12-02T00:00:00Z", "2027-01-02T09:00:00Z"};
  std::vector<std::string> ids;
  for (const auto& m : catalogue::current().models) ids.push_back(m.id);
  for (const char* other : {"custom/llama3", "openrouter/anthropic/claude-opus-5", "o1", "gemini-2.5-pro", "claude", ""})
    ids.emplace_back(other);
  Json cases = Json::array();
  for (const auto& id : ids)
    for (const char* at : moments)
      for (bool batch : {false, true})
        cases.push_back(Json{{"model", id}, {"at", at}, {"input", 123456}, {"output", 65432}, {"cache_write", 7777},
                             {"cache_read", 33333}, {"batch", batch}});
  char path[] = "/tmp/orvik-page-prices-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = cases.dump();
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  std::string cmd = "node '" + (source / "tests/engine/page_prices.mjs").string() + "' '" + path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string answer;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) answer.append(buf, n);
  ::pclose(p);
  ::unlink(path);
  auto page = parse_lenient(answer);
  ASSERT_TRUE(page && page->is_array() && page->size() == cases.size()) << answer.substr(0, 2000);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& c = cases[i];
    const std::string model = c["model"].get<std::string>();
    const std::string what = model + " at " + c["at"].get<std::string>() + (c["batch"].get<bool>() ? " in a batch" : "");
    EXPECT_EQ((*page)[i]["provider"].get<std::string>(), catalogue::provider_of_model(model)) << what;
    BilledTokens t{123456, 65432, 7777, 33333};
    double engine = cost_of(model, t, c["batch"].get<bool>(), utc_seconds(c["at"].get<std::string>()));
    EXPECT_NEAR((*page)[i]["usd"].get<double>(), engine, 1e-12) << what;
  }
  // Every catalogue model is routed by the engine to the provider the page gives it.
  for (const auto& m : catalogue::current().models) {
    const catalogue::Provider* routed = catalogue::route(m.id);
    EXPECT_EQ(routed ? routed->id : std::string(), m.provider) << m.id;
  }
}
