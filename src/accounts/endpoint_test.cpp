/*
 * Tests an endpoint by asking for its model list and turns the result into either the model ids or
 * a sentence to show. test_custom_endpoint picks a key, refuses one that cannot stand in a header,
 * sends the GET and passes the reply to classify_model_reply, which hands a 2xx body to
 * parse_model_list. Whether a key went out travels with the reply, since a 401 means something
 * different with and without one. No state is kept between calls.
 */
#include "accounts/endpoint_test.hpp"

#include <fmt/format.h>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "keychain/custom_endpoint.hpp"
#include "keychain/key_store.hpp"

namespace orvik::accounts {

namespace {

constexpr const char* kNotAModelList =
    "The server answered, but not with an OpenAI-style model list. Check that the address points at the API "
    "root (usually ending in /v1).";
constexpr const char* kAsksForKey =
    "The server asks for an API key. Enter it to test this address — the saved key is only ever sent to the "
    "endpoint it was saved for.";

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string models_url(std::string_view base) { return std::string(strip_slashes(base)) + "/models"; }

bool same_endpoint(std::string_view a, std::string_view b) {
  a = strip_slashes(trim_unicode(a));
  b = strip_slashes(trim_unicode(b));
  // Emptiness is judged after stripping, so "/" counts as empty. The size check is also what lets
  // the loop index both views with one counter.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::vector<std::string>> parse_model_list(std::string_view body) {
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(kNotAModelList);
  std::vector<std::string> ids;
  if (!doc.is_object()) return ids;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return ids;
  for (const auto& m : *data) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id != m.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

Result<std::vector<std::string>> classify_model_reply(const HttpReply& reply, std::string_view url, bool key_sent) {
  // Ahead of the general failure, so that a refusal leads to advice about the key and not about
  // the address.
  if (reply.status == 401 || reply.status == 403) return fail(key_sent ? "The server rejected the API key." : kAsksForKey);
  if (reply.status >= 200 && reply.status <= 299) return parse_model_list(reply.body);
  return fail(fmt::format("The server answered HTTP {} at {}. If this is an OpenAI-compatible server, check that "
                          "the address ends in /v1.",
                          status_text(reply.status), url));
}

std::string choose_endpoint_key(std::string_view base, std::string_view typed_key) {
  // A typed key wins without any address comparison, and the stored endpoint is not even read.
  if (!typed_key.empty()) return std::string(typed_key);
  auto saved = keychain::load_custom_endpoint();
  if (saved.base_url && !trim_unicode(*saved.base_url).empty() && same_endpoint(*saved.base_url, base)) {
    return keychain::get_stored_key("custom").value_or("");
  }
  // An address not saved yet (a local server has no key to type) is asked without one.
  return {};
}

Task<Result<std::vector<std::string>>> test_custom_endpoint(std::string base, std::string typed_key) {
  // The saved endpoint and key are file work; the request waits on the HTTP thread.
  auto choose = [base, typed_key] { return choose_endpoint_key(base, typed_key); };
  // The key is settled before the request is built; base and typed_key were copied into the
  // lambda, so it does not depend on this coroutine's variables.
  std::string key = co_await on_blocking(std::move(choose));
  std::string url = models_url(base);
  if (!header_value_safe(key)) co_return fail(fmt::format("Could not reach {}: {}", url, kUnsafeKeyText));
  HttpRequest request;
  request.url = url;
  // An empty key sends no Authorization header at all, and the same flag later selects the wording
  // for a 401 or 403.
  const bool key_sent = !key.empty();
  if (key_sent) request.headers.emplace_back("Authorization", "Bearer " + key);
  HttpOptions options;
  auto reply = co_await http_request(std::move(request), std::move(options));
  if (!reply) co_return fail(fmt::format("Could not reach {}: {}", url, reply.error()));
  co_return classify_model_reply(*reply, url, key_sent);
}

}  // namespace orvik::accounts
