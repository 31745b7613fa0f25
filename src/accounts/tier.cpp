#include "accounts/tier.hpp"

#include "accounts/providers.hpp"
#include "common/utf8.hpp"
#include "keychain/key_store.hpp"
#include "keychain/provider_replies.hpp"

namespace orvik::accounts {

HttpRequest build_tier_probe_request(std::string_view key, std::string_view base) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::string(base) + "/v1beta/models/gemini-3.1-pro-preview:generateContent";
  r.headers = {{"x-goog-api-key", std::string(key)}, {"Content-Type", "application/json"}};
  Json body = {{"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", "hi"}}})}}})},
               {"generationConfig", Json{{"maxOutputTokens", 1}}}};
  r.body = body.dump();
  return r;
}

TierProbe classify_tier_reply(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return TierProbe::Paid;
  if (status == 429) return keychain::is_zero_quota_error(utf8_lossy(body)) ? TierProbe::Free : TierProbe::Undetermined;
  return TierProbe::Undetermined;
}

std::optional<std::string> tier_text(TierProbe p) {
  if (p == TierProbe::Paid) return "paid";
  if (p == TierProbe::Free) return "free";
  return std::nullopt;
}

TierProbe probe_gemini_tier(std::string_view key) {
  auto base = provider_base("gemini");
  if (!base || !header_value_safe(key)) return TierProbe::Undetermined;
  auto reply = perform_http(build_tier_probe_request(key, *base), kProviderTimeout, true, 1u << 20);
  if (!reply) return TierProbe::Offline;
  return classify_tier_reply(reply->status, reply->body);
}

Json get_gemini_tier() { return opt_json(keychain::get_gemini_tier_value()); }

Json ensure_gemini_tier() {
  auto stored = keychain::get_gemini_tier_value();
  if (stored == "paid") return "paid";
  auto key = keychain::get_stored_key("gemini");
  if (!key || key->empty()) {
    (void)keychain::set_gemini_tier_value(std::nullopt);
    return nullptr;
  }
  TierProbe p = probe_gemini_tier(*key);
  // Without network nothing was learnt: the tier known before stands.
  if (p == TierProbe::Offline) return opt_json(stored);
  auto tier = tier_text(p);
  (void)keychain::set_gemini_tier_value(tier);
  return opt_json(tier);
}

void store_tier_of_new_key(std::string_view key) {
  (void)keychain::set_gemini_tier_value(tier_text(probe_gemini_tier(key)));
}

}  // namespace orvik::accounts
