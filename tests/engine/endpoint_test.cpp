// Where the engine sends a model's requests: the catalogue's provider that reads the id (its looser
// reading included), that provider's address and key variable, and the name the service knows.
#include <gtest/gtest.h>

#include "llm.hpp"
#include "support/extra_provider.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::engine;

namespace {

// Each test sets environment variables, resolves a model id with resolve_endpoint, and compares
// the provider, base URL, model name and key, or the error text. KeyedEnv gives every provider key
// a different value, so a key read from the wrong variable shows up as a mismatch. Tests construct
// it first and put their own ScopedEnv objects or catalogue after it, because a later setting of
// the same variable has to win.
struct KeyedEnv {
  test::ScopedEnv base{"ORVIK_TEST_MODEL_BASE_URL", std::nullopt};
  test::ScopedEnv problem{"ORVIK_KEY_STORE_PROBLEM", std::nullopt};
  test::ScopedEnv anthropic{"ANTHROPIC_API_KEY", "k-anthropic"};
  test::ScopedEnv openai{"OPENAI_API_KEY", "k-openai"};
  test::ScopedEnv gemini{"GEMINI_API_KEY", "k-gemini"};
  test::ScopedEnv mistral{"MISTRAL_API_KEY", "k-mistral"};
  test::ScopedEnv deepseek{"DEEPSEEK_API_KEY", "k-deepseek"};
  test::ScopedEnv openrouter{"OPENROUTER_API_KEY", "k-openrouter"};
};

}  // namespace

TEST(Endpoint, EveryRoutingOfTheEngineReachesItsProvider) {
  KeyedEnv env;
  struct Case {
    const char* id;
    const char* provider;
    const char* base;
    const char* name;
    const char* key;
  };
  // Bare ids and those prefixed anthropic/ or openai/ keep their whole id as the service name,
  // while the other prefixes are cut off. Only the first segment goes:
  // "openrouter/anthropic/claude-opus-5" stays with openrouter and is sent as
  // "anthropic/claude-opus-5".
  const Case cases[] = {
      {"claude-sonnet-5", "anthropic", "https://api.anthropic.com/v1", "claude-sonnet-5", "k-anthropic"},
      {"anthropic/claude-opus-5", "anthropic", "https://api.anthropic.com/v1", "anthropic/claude-opus-5", "k-anthropic"},
      {"gpt-5.4", "openai", "https://api.openai.com/v1", "gpt-5.4", "k-openai"},
      {"o1", "openai", "https://api.openai.com/v1", "o1", "k-openai"},
      {"o4-mini", "openai", "https://api.openai.com/v1", "o4-mini", "k-openai"},
      {"openai/gpt-5.4", "openai", "https://api.openai.com/v1", "openai/gpt-5.4", "k-openai"},
      {"gemini/gemini-3.8-flash", "google", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-3.8-flash", "k-gemini"},
      {"google/gemini-2.5-pro", "google", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-pro", "k-gemini"},
      {"mistral/mistral-large-latest", "mistral", "https://api.mistral.ai/v1", "mistral-large-latest", "k-mistral"},
      {"deepseek/deepseek-v4-flash", "deepseek", "https://api.deepseek.com/v1", "deepseek-v4-flash", "k-deepseek"},
      {"openrouter/anthropic/claude-opus-5", "openrouter", "https://openrouter.ai/api/v1", "anthropic/claude-opus-5", "k-openrouter"},
  };
  for (const auto& c : cases) {
    auto ep = resolve_endpoint(c.id);
    // Must be an ASSERT, since the lines below dereference ep. The streamed ep.error() is
    // evaluated only when the check fails.
    ASSERT_TRUE(ep.has_value()) << c.id << ": " << ep.error();
    EXPECT_EQ(ep->provider, c.provider) << c.id;
    EXPECT_EQ(ep->base_url, c.base) << c.id;
    EXPECT_EQ(ep->model_name, c.name) << c.id;
    EXPECT_EQ(ep->api_key, c.key) << c.id;
  }
  // A bare "gemini-2.5-pro" is refused although "google/gemini-2.5-pro" resolves above, so this
  // family needs its prefix.
  for (const char* unknown : {"gemini-2.5-pro", "foo/bar", "opus"}) {
    auto ep = resolve_endpoint(unknown);
    ASSERT_FALSE(ep.has_value()) << unknown;
    EXPECT_EQ(ep.error(), std::string("Unknown model: ") + unknown);
  }
}

TEST(Endpoint, TheOwnEndpointAndAMissingKey) {
  KeyedEnv env;
  // The address is given as a full chat URL with a trailing slash; the expected base ends at
  // "/v1", so both the "/chat/completions" part and the slash must be dropped.
  test::ScopedEnv base{"ORVIK_CUSTOM_BASE_URL", "http://127.0.0.1:9/v1/chat/completions/"};
  test::ScopedEnv key{"ORVIK_CUSTOM_API_KEY", "k-own"};
  auto ep = resolve_endpoint("custom/llama3:8b");
  ASSERT_TRUE(ep.has_value()) << ep.error();
  EXPECT_EQ(ep->provider, "custom");
  EXPECT_EQ(ep->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(ep->model_name, "llama3:8b");
  EXPECT_EQ(ep->api_key, "k-own");
  // Overrides the "k-mistral" set by KeyedEnv, so the id is still recognised and the failure is
  // about the key, not an unknown model.
  test::ScopedEnv no_key{"MISTRAL_API_KEY", std::nullopt};
  auto missing = resolve_endpoint("mistral/mistral-small-latest");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No API key for mistral is set. Add it in Settings.");
}

TEST(Endpoint, AProviderAddedToTheCatalogueIsReachedByItsAddressAndVariable) {
  KeyedEnv env;
  test::ScopedEnv key{"ACME_API_KEY", "k-acme"};
  // Has to stay in scope through the last check, as both resolve_endpoint and provider_of must
  // find "acme" in the catalogue.
  catalogue::ScopedCatalogue extra(test::catalogue_with_extra_provider());
  auto ep = resolve_endpoint("acme/acme-large");
  ASSERT_TRUE(ep.has_value()) << ep.error();
  EXPECT_EQ(ep->base_url, "https://api.acme.example/v1");
  EXPECT_EQ(ep->model_name, "acme-large");
  EXPECT_EQ(ep->api_key, "k-acme");
  EXPECT_EQ(provider_of("acme/acme-large"), "acme");
}
