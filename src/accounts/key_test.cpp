/*
 * Tries a provider key with the request the catalogue describes and judges it by the HTTP status
 * alone. test_key resolves the provider's address, build_key_test_request fills in method, path
 * and key header, and classify_key_test_status turns the status into success or a short message.
 */
#include "accounts/key_test.hpp"

#include <fmt/format.h>

#include "accounts/providers.hpp"
#include "common/catalogue.hpp"
#include "common/json.hpp"

namespace orvik::accounts {

Result<HttpRequest> build_key_test_request(std::string_view provider, std::string_view key, std::string_view base) {
  const catalogue::Provider* p = catalogue::provider(provider);
  if (!p || !p->key_test) return fail(fmt::format("Unknown provider: {}", provider));
  const catalogue::KeyTest& t = *p->key_test;
  HttpRequest r;
  r.method = t.method;
  r.url = fmt::format("{}{}", base, t.path);
  // "bearer" gives "Authorization: Bearer <key>"; any other auth value is itself the name of the
  // header that carries the bare key.
  if (t.auth == "bearer") r.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  else r.headers.emplace_back(t.auth, std::string(key));
  for (const auto& [name, value] : t.headers) r.headers.emplace_back(name, value);
  if (t.body) r.body = *t.body;
  if (!header_value_safe(key)) return fail(fmt::format("Network error: {}", kUnsafeKeyText));
  return r;
}

Status classify_key_test_status(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) return fail("Invalid key");
  // Covers redirects and rate limits too: 429 becomes "Network error: HTTP 429 Too Many Requests",
  // which says nothing about the key.
  return fail(fmt::format("Network error: HTTP {}", status_text(status)));
}

Task<Status> test_key(std::string provider, std::string key) {
  auto base = provider_base(provider);
  if (!base) co_return fail(fmt::format("Unknown provider: {}", provider));
  auto request = build_key_test_request(provider, key, *base);
  if (!request) co_return fail(request.error());
  HttpOptions options;
  // Only the status matters, so the body is discarded as it arrives and its size cannot fail the
  // test.
  options.read_body = false;
  auto reply = co_await http_request(std::move(*request), std::move(options));
  if (!reply) co_return fail(fmt::format("Network error: {}", reply.error()));
  co_return classify_key_test_status(reply->status);
}

}  // namespace orvik::accounts
