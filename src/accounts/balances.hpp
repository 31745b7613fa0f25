#pragma once
// Account balances: asked of the providers whose catalogue entry has a live balance (DeepSeek,
// OpenRouter) with the stored key, entered by hand for those with a manual one, which do not tell
// an inference key (kept in ui_prefs.json and lowered by what the recorded runs have cost since).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/http.hpp"
#include "common/async.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "keychain/provider_replies.hpp"

namespace orvik::accounts {

// The balance request of a provider with a live balance; nullopt for any other id.
std::optional<HttpRequest> build_balance_request(std::string_view provider, std::string_view key,
                                                 std::string_view base);
// The provider's answer as a balance; nullopt for a 4xx/5xx, a body that is not JSON or one of
// another shape.
std::optional<keychain::AccountBalance> read_balance_reply(std::string_view provider, int status,
                                                           std::string_view body);
// An AccountBalance record, or null. Never fails for the provider's or the network's sake.
Task<Json> get_account_balance(std::string provider);

bool has_manual_balance(std::string_view provider);
std::string manual_balance_pref(std::string_view provider);

struct ManualBalance {
  std::string provider;
  double amount = 0;
  double entered_at = 0;
  double spent_since = 0;
  double remaining = 0;
  std::uint32_t counted_jobs = 0;
  std::uint32_t unattributed_jobs = 0;
  Json to_json() const;
};

// Stores (with the time now) or, for nullopt, clears the hand-entered balance of a provider.
Status set_manual_balance(std::string_view provider, std::optional<double> amount);
std::optional<ManualBalance> get_manual_balance(std::string_view provider);

}  // namespace orvik::accounts
