// The catalogue of providers and models: how a model id finds its provider, what the document must
// hold, and that a provider added to it reaches every part of the application that lists them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "accounts/balances.hpp"
#include "accounts/key_test.hpp"
#include "accounts/providers.hpp"
#include "common/catalogue.hpp"
#include "db/details.hpp"
#include "diagnostics/redact.hpp"
#include "keychain/custom_endpoint.hpp"
#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/extra_provider.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

TEST(Catalogue, TheBuiltInOneReadsAndKeepsTheKeyStoreOrder) {
  ASSERT_TRUE(catalogue::parse(catalogue::builtin_text()).has_value());
  // The vector is compared whole and in order, so adding, dropping or moving a built-in provider
  // means changing it here. The refusal cases below also reach providers by position: 0 is
  // anthropic, 1 openai, 3 mistral.
  EXPECT_EQ(catalogue::provider_ids(),
            (std::vector<std::string>{"anthropic", "openai", "gemini", "mistral", "deepseek", "openrouter", "custom"}));
  // The family can differ from the id: a recorded run of gemini/gemini-3.8-flash counts under
  // google, as a later test checks.
  EXPECT_EQ(catalogue::provider("gemini")->family, "google");
  EXPECT_EQ(catalogue::provider("custom")->key_env, "ORVIK_CUSTOM_API_KEY");
}

// The strict reading compares case and the full prefix. claude-sonnet-5 finds anthropic, while
// Claude-sonnet-5 and the bare claude find nothing. o3 counts as a whole id, so o3-mini is
// unknown. With several slashes the first part decides: openrouter/anthropic/claude-opus-5 belongs
// to openrouter.
TEST(Catalogue, ProviderOfModelByExactPrefixesAndIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"custom/llama3", "custom"},       {"claude-sonnet-5", "anthropic"},  {"gpt-5.4", "openai"},
      {"o3", "openai"},                  {"o1", "unknown"},                 {"o3-mini", "unknown"},
      {"gemini/gemini-3.8-flash", "gemini"}, {"mistral/mistral-small-latest", "mistral"},
      {"deepseek/deepseek-v4-pro", "deepseek"}, {"openrouter/anthropic/claude-opus-5", "openrouter"},
      {"Claude-sonnet-5", "unknown"},    {"anthropic/claude-opus-5", "unknown"}, {"claude", "unknown"},
      {"", "unknown"},                   {"google/gemini-2.5-pro", "unknown"},
  };
  for (const auto& [id, provider] : cases) EXPECT_EQ(catalogue::provider_of_model(id), provider) << id;
}

// The looser reading ignores case and surrounding blanks, so " GPT-4.1 " reaches openai, and it
// takes o1 and anthropic/claude-opus-5, which the strict one leaves unknown. It still has limits:
// claudette matches but claude-x/y does not, and gemini-2.5-pro needs a prefix before it.
TEST(Catalogue, TheLooserReadingOfTheEngineAndOfRecordedRuns) {
  const std::pair<const char*, const char*> routes[] = {
      {"o1", "openai"},          {"o4-mini", "openai"},          {" GPT-4.1 ", "openai"},
      {"gpt4", "openai"},        {"anthropic/claude-opus-5", "anthropic"}, {"claudette", "anthropic"},
      {"openai/gpt-5.4", "openai"}, {"google/gemini-2.5-pro", "gemini"}, {"custom/x", "custom"},
      {"openrouter/openai/o3", "openrouter"}, {"gemini-2.5-pro", ""}, {"claude-x/y", ""},
      {"foo/bar", ""},           {"opus", ""},                   {"", ""},
  };
  for (const auto& [id, provider] : routes) {
    const catalogue::Provider* p = catalogue::route(id);
    // route gives a null pointer when no provider fits; that case is compared as the empty string
    // of the table.
    EXPECT_EQ(p ? p->id : std::string(), provider) << id;
  }
  EXPECT_EQ(catalogue::recorded_provider("gemini/gemini-3.8-flash"), "google");
  // A recorded run always gets some name: without a known provider it is the part before the
  // slash, and without a slash it is "other".
  EXPECT_EQ(catalogue::recorded_provider("foo/bar"), "foo");
  EXPECT_EQ(catalogue::recorded_provider("opus"), "other");
}

TEST(Catalogue, ADocumentThatDoesNotHoldTogetherIsRefused) {
  Json good = Json::parse(catalogue::builtin_text());
  // change edits the document in place, and message is only a piece of the expected error, as the
  // rest may name other details.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"a provider twice", [](Json& d) { d["providers"].push_back(d["providers"][0]); }, "provider anthropic is listed twice"},
      {"a model no provider claims", [](Json& d) { d["models"][0]["id"] = "sonnet"; }, "model sonnet: its id is not one of"},
      {"a model of the wrong provider", [](Json& d) { d["models"][0]["provider"] = "openai"; }, "is not one of provider openai's"},
      {"a moment without its zone", [](Json& d) { d["providers"][4]["price_clock"]["flat_until"] = "2026-08-16T16:00:00"; },
       "`flat_until` must be a moment"},
      {"a negative price", [](Json& d) { d["models"][0]["prices"]["input"] = -1; }, "`input` must be a number of 0 or more"},
      {"a prefix the looser reading misses",
       [](Json& d) { d["providers"][3]["lenient"]["heads"] = Json::array(); }, "its lenient reading misses the prefix mistral/"},
      {"flat prices without a clock", [](Json& d) { d["models"][0]["flat_prices"] = d["models"][0]["prices"]; },
       "flat prices need a price clock"},
      {"a provider without its variable", [](Json& d) { d["providers"][1].erase("key_env"); }, "provider openai: `key_env` is missing"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a document carries one fault and the error can only
    // come from that one.
    Json doc = good;
    c.change(doc);
    auto r = catalogue::parse(doc.dump());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.what << ": " << r.error();
  }
}

// A provider added to the catalogue, with no account API of its own, is a key of the store, a
// variable of the engine's environment, a key the redaction removes, an address for its key test
// and a manual balance, and its runs count under its name.
TEST(Catalogue, APlainProviderAddedToTheCatalogueReachesEveryListOfProviders) {
  test::FakeHome home;
  // Both variables matter: without a bus address, D-Bus clients commonly look for a socket in the
  // runtime folder. Pointing that folder into the fake home keeps the user's own session bus out
  // of the test.
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  // Done before the first key is stored and again at the end, so that a master key held by the
  // process is carried neither into this test nor into the next one.
  keychain::forget_master_key_for_tests();
  // Everything below looks acme up in this catalogue, so it has to live until the end of the test.
  // Declared last, it is also destroyed first, while the fake home and the variables are still in
  // place.
  catalogue::ScopedCatalogue extra(test::catalogue_with_extra_provider());

  ASSERT_TRUE(keychain::store_key("acme", "acme-secret-123456").has_value());
  auto statuses = keychain::key_statuses().statuses;
  // The added provider comes last in the list, and true means that a key is stored for it.
  ASSERT_EQ(statuses.back(), (std::pair<std::string, bool>{"acme", true}));
  EXPECT_EQ(keychain::get_stored_key("acme"), "acme-secret-123456");

  auto env = keychain::key_environment();
  EXPECT_NE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"ACME_API_KEY", "acme-secret-123456"}),
            env.end());

  // The key goes as a whole and the full stop after it stays.
  EXPECT_EQ(diagnostics::redact_sensitive_text("answer: acme-secret-123456."), "answer: <API-KEY>.");

  EXPECT_EQ(accounts::provider_base("acme"), "https://api.acme.example");
  auto request = accounts::build_key_test_request("acme", "k-1", "https://h");
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->url, "https://h/v1/models");
  EXPECT_EQ(request->headers.at(0), (std::pair<std::string, std::string>{"Authorization", "Bearer k-1"}));

  EXPECT_TRUE(accounts::has_manual_balance("acme"));
  EXPECT_FALSE(accounts::build_balance_request("acme", "k", "https://h").has_value());
  // Recorded runs match the prefix in any case, so ACME/ counts as acme; the strict reading on the
  // next line is given the lower-case form.
  EXPECT_EQ(db::provider_of_model("ACME/acme-large"), "acme");
  EXPECT_EQ(catalogue::provider_of_model("acme/acme-large"), "acme");
  // Only a lower bound is checked: it shows that the added model's price is used, without fixing
  // the exact sum.
  EXPECT_GT(catalogue::cost_usd("acme/acme-large", {1e6, 0, 0, 0}, false, 0), 0.99);
  keychain::forget_master_key_for_tests();
}

}  // namespace
}  // namespace orvik
