#include "accounts/key_test.hpp"

#include <fmt/format.h>

#include "accounts/providers.hpp"
#include "common/json.hpp"

namespace orvik::accounts {

Result<HttpRequest> build_key_test_request(std::string_view provider, std::string_view key, std::string_view base) {
  HttpRequest r;
  std::string k(key);
  auto bearer = [&] { r.headers.emplace_back("Authorization", "Bearer " + k); };
  if (provider == "openai" || provider == "mistral") {
    r.url = fmt::format("{}/v1/models", base);
    bearer();
  } else if (provider == "deepseek") {
    r.url = fmt::format("{}/models", base);
    bearer();
  } else if (provider == "openrouter") {
    r.url = fmt::format("{}/api/v1/key", base);
    bearer();
  } else if (provider == "gemini") {
    r.url = fmt::format("{}/v1beta/models", base);
    r.headers.emplace_back("x-goog-api-key", k);
  } else if (provider == "anthropic") {
    r.method = "POST";
    r.url = fmt::format("{}/v1/messages", base);
    r.headers.emplace_back("x-api-key", k);
    r.headers.emplace_back("anthropic-version", "2023-06-01");
    r.headers.emplace_back("Content-Type", "application/json");
    Json body = {{"model", "claude-haiku-4-5-20251001"},
                 {"max_tokens", 1},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
    r.body = body.dump();
  } else {
    return fail(fmt::format("Unknown provider: {}", provider));
  }
  if (!header_value_safe(key)) return fail(fmt::format("Network error: {}", kUnsafeKeyText));
  return r;
}

Status classify_key_test_status(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) return fail("Invalid key");
  return fail(fmt::format("Network error: HTTP {}", status_text(status)));
}

Task<Status> test_key(std::string provider, std::string key) {
  auto base = provider_base(provider);
  if (!base) co_return fail(fmt::format("Unknown provider: {}", provider));
  auto request = build_key_test_request(provider, key, *base);
  if (!request) co_return fail(request.error());
  HttpOptions options;
  options.read_body = false;
  auto reply = co_await http_request(std::move(*request), std::move(options));
  if (!reply) co_return fail(fmt::format("Network error: {}", reply.error()));
  co_return classify_key_test_status(reply->status);
}

}  // namespace orvik::accounts
