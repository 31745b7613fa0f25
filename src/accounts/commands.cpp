/*
 * Connects the account commands to the dispatcher by name. Each handler takes its arguments out of
 * the call, runs the matching function and turns the outcome into JSON or an error. Synchronous
 * work is wrapped in a closure and sent to the blocking pool, while functions that are tasks
 * themselves are awaited directly. Commands with nothing to return answer null on success.
 */
#include "accounts/commands.hpp"

#include "accounts/balances.hpp"
#include "accounts/endpoint_test.hpp"
#include "accounts/key_test.hpp"
#include "accounts/keys.hpp"
#include "common/async.hpp"
#include "accounts/tier.hpp"
#include "keychain/custom_endpoint.hpp"
#include "keychain/key_store.hpp"
#include "sidecar/link.hpp"

namespace orvik::accounts {

using dispatch::Args;
using dispatch::CallContext;
using dispatch::CommandTable;

namespace {

// Only gathers the fields; nothing is parsed or checked here, and the numeric settings stay text.
accounts::EndpointSettings read_endpoint_settings(const Args& a) {
  accounts::EndpointSettings s;
  s.base_url = a.str("baseUrl");
  s.mode = a.str("mode");
  // An optional field that is absent becomes an empty string, so later code cannot tell it from
  // one sent empty.
  auto opt = [&](const char* key) { return a.opt_str(key).value_or(""); };
  s.timeout_s = opt("timeoutS");
  s.parallel = opt("parallel");
  s.max_blocks = opt("maxBlocks");
  s.retries = opt("retries");
  s.min_wait_s = opt("minWaitS");
  s.stream = opt("stream");
  s.max_tokens = opt("maxTokens");
  s.reasoning = opt("reasoning");
  return s;
}

}  // namespace

// The key store and the settings file are file work on the blocking pool. The key and endpoint
// tests, the tier probe and the live balances wait on the provider's server on the HTTP thread.
void register_accounts_commands(CommandTable& t) {
  // The handlers are coroutines and capture nothing. A coroutine lambda's captures live in the
  // lambda object and not in the coroutine's frame, so what a handler needs after a suspension
  // should come in through its by-value parameters.
  t.add_task("get_key_statuses", [](Args, CallContext) -> Task<Result<Json>> {
    auto read = []() -> Result<Json> { return keychain::key_statuses().to_json(); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("save_key", [](Args a, CallContext) -> Task<Result<Json>> {
    // save_key is a task, so it is awaited here and not wrapped for the pool. It also receives the
    // sidecar state, which clear_key below does not.
    auto save = accounts::save_key(sidecar::app_sidecar_state(), a.str("provider"), a.str("key"));
    auto outcome = co_await std::move(save);
    if (!outcome) co_return fail(outcome.error());
    co_return outcome->to_json();
  });
  t.add_task("clear_key", [](Args a, CallContext) -> Task<Result<Json>> {
    // The provider is copied into the closure, which therefore owns all it needs while it runs on
    // the pool.
    auto clear = [provider = a.str("provider")]() -> Result<Json> {
      // The status carries no value, so it is translated by hand: an error passes on its message
      // and success becomes null.
      if (auto st = accounts::clear_key(provider); !st) return fail(st.error());
      return Json(nullptr);
    };
    co_return co_await on_blocking(std::move(clear));
  });
  t.add_task("test_key", [](Args a, CallContext) -> Task<Result<Json>> {
    // Tests the key given in the call; this handler neither reads nor saves a stored one.
    auto test = accounts::test_key(a.str("provider"), a.str("key"));
    if (auto st = co_await std::move(test); !st) co_return fail(st.error());
    co_return Json(nullptr);
  });
  t.add_task("get_custom_endpoint", [](Args, CallContext) -> Task<Result<Json>> {
    auto read = []() -> Result<Json> { return keychain::load_custom_endpoint().to_json(); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("save_custom_endpoint", [](Args a, CallContext) -> Task<Result<Json>> {
    // The settings are read from the arguments before the hop to the pool, and the closure holds
    // its own copy. Unlike save_key, this save is a plain function, so it needs the pool.
    auto save = [s = read_endpoint_settings(a)]() -> Result<Json> {
      auto outcome = accounts::save_custom_endpoint(sidecar::app_sidecar_state(), s);
      if (!outcome) return fail(outcome.error());
      return outcome->to_json();
    };
    co_return co_await on_blocking(std::move(save));
  });
  t.add_task("test_custom_endpoint", [](Args a, CallContext) -> Task<Result<Json>> {
    // The address and key come from the call, so an endpoint can be tried before it is saved.
    // Success returns the models found, not null.
    auto test = accounts::test_custom_endpoint(a.str("baseUrl"), a.str("apiKey"));
    auto models = co_await std::move(test);
    if (!models) co_return fail(models.error());
    co_return Json(*models);
  });
  t.add_task("get_gemini_tier", [](Args, CallContext) -> Task<Result<Json>> {
    // Reads on the pool, while ensure_gemini_tier below is a task that is awaited directly and
    // whose result is passed on unchanged.
    auto read = []() -> Result<Json> { return accounts::get_gemini_tier(); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("ensure_gemini_tier", [](Args, CallContext) -> Task<Result<Json>> {
    auto probe = accounts::ensure_gemini_tier();
    co_return co_await std::move(probe);
  });
  t.add_task("get_account_balance", [](Args a, CallContext) -> Task<Result<Json>> {
    // A balance that could not be had arrives as null within a successful result, so the caller
    // sees no error for it.
    auto ask = accounts::get_account_balance(a.str("provider"));
    co_return co_await std::move(ask);
  });
  t.add_task("get_manual_balance", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [provider = a.str("provider")]() -> Result<Json> {
      auto b = accounts::get_manual_balance(provider);
      // Null means that the provider takes no manual balance or that none is stored.
      return b ? b->to_json() : Json(nullptr);
    };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("set_manual_balance", [](Args a, CallContext) -> Task<Result<Json>> {
    // The amount is optional, and leaving it out is how a balance is cleared: nullopt makes
    // set_manual_balance erase both the amount and its time. Sending 0 stores a balance of zero
    // instead.
    auto set = [provider = a.str("provider"), amount = a.opt_number("amount")]() -> Result<Json> {
      if (auto st = accounts::set_manual_balance(provider, amount); !st) return fail(st.error());
      return Json(nullptr);
    };
    co_return co_await on_blocking(std::move(set));
  });
}

}  // namespace orvik::accounts
