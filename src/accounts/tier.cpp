/*
 * Finds out whether a Gemini key is on a paid or free tier by sending a tiny generation request
 * and reading the status. ensure_gemini_tier reuses or refreshes the stored tier, and
 * store_tier_of_new_key replaces it after a key change. Both go through probe_gemini_tier and
 * store_tier, which moves the write to the blocking pool.
 */
#include "accounts/tier.hpp"

#include "accounts/providers.hpp"
#include "common/async.hpp"
#include "common/utf8.hpp"
#include "keychain/key_store.hpp"
#include "keychain/provider_replies.hpp"

namespace orvik::accounts {

// One short word in and at most one token out keep the cost of a probe on a paid key minimal.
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
  // A 429 alone proves nothing, as a paid key can be rate limited too; only a body that reports a
  // zero quota marks the key as free.
  if (status == 429) return keychain::is_zero_quota_error(utf8_lossy(body)) ? TierProbe::Free : TierProbe::Undetermined;
  return TierProbe::Undetermined;
}

// Undetermined and Offline both give nullopt, so a caller that must tell them apart has to check
// before converting.
std::optional<std::string> tier_text(TierProbe p) {
  if (p == TierProbe::Paid) return "paid";
  if (p == TierProbe::Free) return "free";
  return std::nullopt;
}

Task<TierProbe> probe_gemini_tier(std::string key) {
  auto base = provider_base("gemini");
  if (!base || !header_value_safe(key)) co_return TierProbe::Undetermined;
  HttpOptions options;
  options.max_body = 1u << 20;
  auto request = build_tier_probe_request(key, *base);
  auto reply = co_await http_request(std::move(request), std::move(options));
  // Any failure without an HTTP answer lands here, including a timeout or a body over the 1 MiB
  // cap.
  if (!reply) co_return TierProbe::Offline;
  co_return classify_tier_reply(reply->status, reply->body);
}

Json get_gemini_tier() { return opt_json(keychain::get_gemini_tier_value()); }

namespace {
Task<void> store_tier(std::optional<std::string> tier) {
  // The write's result is dropped, so a failed store does not change the answer given to the
  // caller.
  auto write = [tier] { (void)keychain::set_gemini_tier_value(tier); };
  co_await on_blocking(std::move(write));
}
}  // namespace

Task<Json> ensure_gemini_tier() {
  struct Stored {
    std::optional<std::string> tier, key;
  };
  auto read = [] { return Stored{keychain::get_gemini_tier_value(), keychain::get_stored_key("gemini")}; };
  Stored stored = co_await on_blocking(std::move(read));
  // "paid" is final and costs no request; a stored "free" or nothing is probed again on each call.
  if (stored.tier == "paid") co_return "paid";
  if (!stored.key || stored.key->empty()) {
    // A tier without a key describes nothing, so the stored value is cleared as well.
    co_await store_tier(std::nullopt);
    co_return nullptr;
  }
  TierProbe p = co_await probe_gemini_tier(*stored.key);
  // Without network nothing was learnt: the tier known before stands.
  if (p == TierProbe::Offline) co_return opt_json(stored.tier);
  auto tier = tier_text(p);
  // An undetermined probe also overwrites: a stored "free" followed by a 500 ends as no tier.
  co_await store_tier(tier);
  co_return opt_json(tier);
}

Task<void> store_tier_of_new_key(std::string key) {
  // Offline clears the stored tier here, unlike in ensure_gemini_tier, because the old value
  // belonged to the previous key.
  TierProbe p = co_await probe_gemini_tier(std::move(key));
  co_await store_tier(tier_text(p));
}

}  // namespace orvik::accounts
