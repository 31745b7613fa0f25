/*
 * Gets an account's balance in one of two ways, chosen by the provider's catalogue entry. A live
 * balance runs from the stored key through a built request to a parsed reply, and whatever goes
 * wrong on the way ends as null. A manual balance is an amount and a time kept in the UI
 * preferences; reading it subtracts the spending recorded since that time. Building the request
 * and reading the reply are separate from the network call between them.
 */
#include "accounts/balances.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "accounts/providers.hpp"
#include "common/catalogue.hpp"
#include "ui_stores/ui_stores.hpp"
#include "db/details.hpp"
#include "db/locations.hpp"
#include "keychain/key_store.hpp"

namespace orvik::accounts {

std::optional<HttpRequest> build_balance_request(std::string_view provider, std::string_view key,
                                                 std::string_view base) {
  const catalogue::Provider* p = catalogue::provider(provider);
  if (!p || p->balance != "live") return std::nullopt;
  HttpRequest r;
  // Base and path are joined as they are, with no slash added or removed between them.
  r.url = std::string(base) + p->balance_path;
  r.headers = {{"Authorization", "Bearer " + std::string(key)}};
  return r;
}

std::optional<keychain::AccountBalance> read_balance_reply(std::string_view provider, int status,
                                                           std::string_view body) {
  if (status >= 400 && status <= 599) return std::nullopt;
  auto json = parse_lenient(body);
  if (!json) return std::nullopt;
  // Each provider has its own reply shape, so a new live provider needs a branch here as well as a
  // catalogue entry; without one its reply reads as no balance.
  if (provider == "deepseek") return keychain::parse_deepseek_balance(*json);
  if (provider == "openrouter") return keychain::parse_openrouter_credits(*json);
  return std::nullopt;
}

// The provider is taken by value because the coroutine still uses it after its suspensions, when a
// caller's string might be gone. Null stands alike for no key, no base address, no live balance, a
// failed request and an unreadable reply.
Task<Json> get_account_balance(std::string provider) {
  auto read_key = [provider] { return keychain::get_stored_key(provider); };
  auto key = co_await on_blocking(std::move(read_key));
  // The key is about to become part of a header, so one that fails the header check is never sent.
  if (!key || key->empty() || !header_value_safe(*key)) co_return nullptr;
  auto base = provider_base(provider);
  if (!base) co_return nullptr;
  auto request = build_balance_request(provider, *key, *base);
  if (!request) co_return nullptr;
  HttpOptions options;
  // Caps the reply at 1,048,576, far more than a balance needs.
  options.max_body = 1u << 20;
  auto reply = co_await http_request(std::move(*request), std::move(options));
  if (!reply) co_return nullptr;
  auto balance = read_balance_reply(provider, reply->status, reply->body);
  co_return balance ? keychain::to_json(*balance) : Json(nullptr);
}

bool has_manual_balance(std::string_view provider) {
  const catalogue::Provider* p = catalogue::provider(provider);
  return p && p->balance == "manual";
}

// The amount is stored under this name and its time under the same name with ".at" added. For an
// id "x" these are "balance.manual.x" and "balance.manual.x.at". Changing the prefix would orphan
// balances already stored.
std::string manual_balance_pref(std::string_view provider) { return "balance.manual." + std::string(provider); }

Json ManualBalance::to_json() const {
  return Json{{"provider", provider},       {"amount", amount},
              {"entered_at", entered_at},   {"spent_since", spent_since},
              {"remaining", remaining},     {"counted_jobs", counted_jobs},
              {"unattributed_jobs", unattributed_jobs}};
}

Status set_manual_balance(std::string_view provider, std::optional<double> amount) {
  if (!has_manual_balance(provider)) return fail(fmt::format("{} reports its own balance", provider));
  std::string name = manual_balance_pref(provider);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("the system clock reads before 1970");
  // Seconds since 1970 with their fraction, the same number that is later handed to the spending
  // query.
  double now = std::chrono::duration<double>(since_epoch).count();
  // NaN and infinity are refused along with negative amounts; zero is accepted.
  if (amount && (!std::isfinite(*amount) || *amount < 0)) return fail("a balance cannot be negative");
  // The amount and its time are one entry: written (or removed) together.
  return ui_stores::update_ui_prefs([&](ui_stores::UiPrefs& prefs) {
    if (!amount) {
      prefs.erase(name);
      prefs.erase(name + ".at");
      return;
    }
    prefs[name] = *amount;
    prefs[name + ".at"] = now;
  });
}

std::optional<ManualBalance> get_manual_balance(std::string_view provider) {
  if (!has_manual_balance(provider)) return std::nullopt;
  std::string name = manual_balance_pref(provider);
  // One read of the store: the amount and its time come from the same write.
  auto prefs = ui_stores::load_ui_prefs();
  auto value = [&](const std::string& key, double fallback) {
    auto it = prefs.find(key);
    return it == prefs.end() ? fallback : it->second;
  };
  // NaN marks a missing entry, so an absent amount and a non-finite one both end in nullopt, while
  // a stored 0 is a real balance.
  double amount = value(name, std::nan(""));
  if (!std::isfinite(amount)) return std::nullopt;
  // With no stored time, spending is counted from 0, the start of 1970.
  double at = value(name + ".at", 0);
  // Runs are recorded under the provider's family ("google" for Gemini).
  auto spend = db::spend_since(db::state_db_path(), catalogue::provider(provider)->family, at);
  ManualBalance b;
  b.provider = std::string(provider);
  b.amount = amount;
  b.entered_at = at;
  b.spent_since = spend.spent_since;
  b.counted_jobs = spend.counted_jobs;
  b.unattributed_jobs = spend.unattributed_jobs;
  double left = amount - spend.spent_since;
  // Spending beyond the entered amount shows as 0, not as a debt: 10 entered and 12.5 spent leave
  // 0, while 10 and 3 leave 7. The spent_since field keeps the full figure.
  b.remaining = left > 0 ? left : 0;
  return b;
}

}  // namespace orvik::accounts
