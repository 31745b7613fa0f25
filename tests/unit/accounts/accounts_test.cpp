/*
 * Checks the account code that needs no network: building the request that tests a key,
 * classifying status codes, parsing a model list, and comparing or vetting addresses. Inputs and
 * expected results mostly sit in tables of cases, with one loop per table, and the case is
 * streamed into the failure text where rows are hard to tell apart. Results are tested with ASSERT
 * before their value or error is read, so a wrong outcome ends the test there. The exact wording
 * of many messages is part of what is checked.
 */
#include <gtest/gtest.h>

#include "accounts/endpoint_test.hpp"
#include "accounts/http.hpp"
#include "accounts/key_test.hpp"
#include "accounts/providers.hpp"
#include "common/json.hpp"
#include "config/app_config.hpp"

namespace orvik::accounts {
namespace {

std::string header_of(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

TEST(KeyTestRequest, EachProviderGetsItsPathAndCredential) {
  struct Case {
    const char* provider;
    const char* method;
    const char* url;
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"openai", "GET", "https://h/v1/models", "Authorization", "Bearer k-1"},
      {"mistral", "GET", "https://h/v1/models", "Authorization", "Bearer k-1"},
      {"deepseek", "GET", "https://h/models", "Authorization", "Bearer k-1"},
      {"openrouter", "GET", "https://h/api/v1/key", "Authorization", "Bearer k-1"},
      {"gemini", "GET", "https://h/v1beta/models", "x-goog-api-key", "k-1"},
      {"anthropic", "POST", "https://h/v1/messages", "x-api-key", "k-1"},
  };
  for (const auto& c : cases) {
    auto r = build_key_test_request(c.provider, "k-1", "https://h");
    ASSERT_TRUE(r.has_value()) << c.provider;
    EXPECT_EQ(r->method, c.method) << c.provider;
    EXPECT_EQ(r->url, c.url) << c.provider;
    EXPECT_EQ(header_of(*r, c.header), c.value) << c.provider;
    // A GET carries the credential as its one header and no body. Anthropic has a body and a
    // version header too, which are checked after the loop.
    if (std::string(c.provider) != "anthropic") {
      EXPECT_TRUE(r->body.empty()) << c.provider;
      EXPECT_EQ(r->headers.size(), 1u) << c.provider;
    }
  }
  auto a = build_key_test_request("anthropic", "k-1", "https://h");
  EXPECT_EQ(header_of(*a, "anthropic-version"), "2023-06-01");
  Json body = Json::parse(a->body);
  // The dumped text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(body.dump(), R"({"model":"claude-haiku-4-5-20251001","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
}

TEST(KeyTestRequest, RefusesOtherIdsAndKeysThatCouldBreakAHeader) {
  // Ids match exactly: a capital letter or a leading blank makes an id unknown. The message
  // repeats the id as given, so the empty id leaves nothing after the colon.
  for (const char* id : {"custom", "google", "Gemini", " openai", ""}) {
    auto r = build_key_test_request(id, "k", "https://h");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("Unknown provider: ") + id);
  }
  // CR, LF, tab, DEL and a letter outside ASCII are each refused while the request is being built.
  // A line break let through would end the Authorization header and start another one.
  for (const char* key : {"sk-1\r\nX-Evil: 1", "sk-1\n", "sk\t1", "sk-é", "sk\x7f"}) {
    auto r = build_key_test_request("openai", key, "https://h");
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(r.error().starts_with("Network error: the key holds a character")) << r.error();
  }
  // An empty key and blanks inside are sent as they are.
  EXPECT_EQ(header_of(*build_key_test_request("openai", "", "https://h"), "Authorization"), "Bearer ");
  EXPECT_EQ(header_of(*build_key_test_request("openai", "a b", "https://h"), "Authorization"), "Bearer a b");
}

TEST(KeyTestStatus, Classification) {
  struct Case {
    int status;
    const char* error;  // nullptr: success
  };
  // The whole 2xx range is success, up to the unassigned 299. Only 401 and 403 blame the key;
  // every other row, redirects included, is reported as a network error with its code and phrase.
  const Case cases[] = {
      {200, nullptr},
      {204, nullptr},
      {299, nullptr},
      {401, "Invalid key"},
      {403, "Invalid key"},
      {429, "Network error: HTTP 429 Too Many Requests"},
      {402, "Network error: HTTP 402 Payment Required"},
      {302, "Network error: HTTP 302 Found"},
      {500, "Network error: HTTP 500 Internal Server Error"},
      {460, "Network error: HTTP 460 <unknown status code>"},
  };
  for (const auto& c : cases) {
    auto st = classify_key_test_status(c.status);
    if (!c.error) {
      EXPECT_TRUE(st.has_value()) << c.status;
    } else {
      ASSERT_FALSE(st.has_value()) << c.status;
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

TEST(ModelList, ReadsIdsInOrderAndSkipsTheRest) {
  struct Case {
    const char* body;
    std::vector<std::string> ids;
  };
  // In the first row the numeric id, the object without an id and the bare string are dropped,
  // while the repeated m1 stays, which leaves m1, m2, m1. Valid JSON of another shape gives an
  // empty list, not an error.
  const Case cases[] = {
      {R"({"data":[{"id":"m1"},{"id":"m2"},{"id":7},{"name":"x"},"m9",{"id":"m1"}]})", {"m1", "m2", "m1"}},
      {R"({"object":"list"})", {}},
      {R"({"data":{"id":"m1"}})", {}},
      {R"([{"id":"m1"}])", {}},
      {"42", {}},
      {R"({"data":[]})", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_model_list(c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(*r, c.ids) << c.body;
  }
  // Only text that doesn't parse as JSON is an error: an HTML page, an empty body, or a list cut
  // off in the middle.
  for (const char* bad : {"<html><body>It works</body></html>", "", "{\"data\":["}) {
    auto r = parse_model_list(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(),
              "The server answered, but not with an OpenAI-style model list. Check that the address points at the "
              "API root (usually ending in /v1).");
  }
}

TEST(ModelList, StatusesOtherThanSuccess) {
  // With the third argument left out, a refusal is blamed on the key that was sent.
  EXPECT_EQ(classify_model_reply({403, ""}, "http://h/models").error(), "The server rejected the API key.");
  EXPECT_EQ(classify_model_reply({401, ""}, "http://h/models").error(), "The server rejected the API key.");
  // Asked without a key, a refusal asks for one.
  EXPECT_EQ(classify_model_reply({401, ""}, "http://h/models", false).error(),
            "The server asks for an API key. Enter it to test this address — the saved key is only ever sent to "
            "the endpoint it was saved for.");
  // The message names the address that was asked, port included, but leaves out the server's body.
  EXPECT_EQ(classify_model_reply({404, "nope"}, "http://h:8/models").error(),
            "The server answered HTTP 404 Not Found at http://h:8/models. If this is an OpenAI-compatible server, "
            "check that the address ends in /v1.");
  // A success goes on to the parsing of the model list, so the ids come back directly.
  EXPECT_EQ(*classify_model_reply({200, R"({"data":[{"id":"a"}]})"}, "u"), std::vector<std::string>{"a"});
}

TEST(EndpointAddress, ModelsUrlAndSameEndpoint) {
  EXPECT_EQ(models_url("http://h:1/v1"), "http://h:1/v1/models");
  EXPECT_EQ(models_url("http://h:1/v1///"), "http://h:1/v1/models");
  EXPECT_EQ(models_url(" http://h/v1"), " http://h/v1/models");  // no other trimming
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Case, surrounding blanks and trailing slashes don't matter, and case is ignored in the path
  // too: "/V1" equals "/v1". An address with nothing left, such as "///", matches nothing, not
  // even another empty one.
  const Case cases[] = {
      {"http://Host:1/V1", "http://host:1/v1//", true},
      {"  http://h/v1 ", "http://h/v1", true},
      {"http://h/v1", "http://other/v1", false},
      {"http://h/v1", "http://h/v2", false},
      {"", "", false},
      {"///", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_endpoint(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(ProviderBase, OnlyLoopbackAddressesMayStandIn) {
  struct Case {
    const char* url;
    bool loopback;
  };
  // Accepted are http and https with a 127.x.x.x address, localhost or [::1], with or without a
  // port. The host has to match as a whole, so "127.0.0.1.evil.com" fails although it begins like
  // a loopback address. A path or a user part also rules the address out.
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},   {"http://127.1.2.3", true},        {"https://localhost:1/", true},
      {"http://[::1]:9", true},          {"http://10.0.0.1:80", false},     {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com", false}, {"http://127.0.0.1:80/path", false}, {"ftp://127.0.0.1", false},
      {"http://user@127.0.0.1", false},  {"http://[::2]:9", false},          {"http://256.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_base(c.url), c.loopback) << c.url;
}

TEST(ProviderBase, EveryProviderButTheOwnEndpointHasItsAddressFromTheCatalogue) {
  for (const char* id : {"anthropic", "openai", "gemini", "mistral", "deepseek", "openrouter"}) {
    auto base = provider_base(id);
    ASSERT_TRUE(base) << id;
    EXPECT_TRUE(base->starts_with("https://")) << id;
  }
  // The user's own endpoint has no fixed address, so "custom" gives the same empty result as an
  // unknown id.
  EXPECT_FALSE(provider_base("custom").has_value());
  EXPECT_FALSE(provider_base("nobody").has_value());
}

TEST(HttpStatus, Phrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  // A code without a registered phrase keeps its number and gets a placeholder text.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace orvik::accounts
