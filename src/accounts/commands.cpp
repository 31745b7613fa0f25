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

namespace orvik::app {

namespace {

accounts::EndpointSettings read_endpoint_settings(const Args& a) {
  accounts::EndpointSettings s;
  s.base_url = a.str("baseUrl");
  s.mode = a.str("mode");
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
// tests wait on the provider's server there too, until they use the asynchronous HTTP helper.
void register_accounts_commands(CommandTable& t) {
  t.add_task("get_key_statuses", [](Args, CallContext) -> Task<Result<Json>> {
    auto read = []() -> Result<Json> { return keychain::key_statuses().to_json(); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("save_key", [](Args a, CallContext) -> Task<Result<Json>> {
    auto save = [provider = a.str("provider"), key = a.str("key")]() -> Result<Json> {
      auto outcome = accounts::save_key(app_sidecar_state(), provider, key);
      if (!outcome) return fail(outcome.error());
      return outcome->to_json();
    };
    co_return co_await on_blocking(std::move(save));
  });
  t.add_task("clear_key", [](Args a, CallContext) -> Task<Result<Json>> {
    auto clear = [provider = a.str("provider")]() -> Result<Json> {
      if (auto st = accounts::clear_key(provider); !st) return fail(st.error());
      return Json(nullptr);
    };
    co_return co_await on_blocking(std::move(clear));
  });
  t.add_task("test_key", [](Args a, CallContext) -> Task<Result<Json>> {
    auto test = [provider = a.str("provider"), key = a.str("key")]() -> Result<Json> {
      if (auto st = accounts::test_key(provider, key); !st) return fail(st.error());
      return Json(nullptr);
    };
    co_return co_await on_blocking(std::move(test));
  });
  t.add_task("get_custom_endpoint", [](Args, CallContext) -> Task<Result<Json>> {
    auto read = []() -> Result<Json> { return keychain::load_custom_endpoint().to_json(); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("save_custom_endpoint", [](Args a, CallContext) -> Task<Result<Json>> {
    auto save = [s = read_endpoint_settings(a)]() -> Result<Json> {
      auto outcome = accounts::save_custom_endpoint(app_sidecar_state(), s);
      if (!outcome) return fail(outcome.error());
      return outcome->to_json();
    };
    co_return co_await on_blocking(std::move(save));
  });
  t.add_task("test_custom_endpoint", [](Args a, CallContext) -> Task<Result<Json>> {
    auto test = [base = a.str("baseUrl"), key = a.str("apiKey")]() -> Result<Json> {
      auto models = accounts::test_custom_endpoint(base, key);
      if (!models) return fail(models.error());
      return Json(*models);
    };
    co_return co_await on_blocking(std::move(test));
  });
  // The tier probe and the live balances wait on the provider's server on the blocking pool too.
  t.add_task("get_gemini_tier", [](Args, CallContext) -> Task<Result<Json>> {
    auto read = []() -> Result<Json> { return accounts::get_gemini_tier(); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("ensure_gemini_tier", [](Args, CallContext) -> Task<Result<Json>> {
    auto probe = []() -> Result<Json> { return accounts::ensure_gemini_tier(); };
    co_return co_await on_blocking(std::move(probe));
  });
  t.add_task("get_account_balance", [](Args a, CallContext) -> Task<Result<Json>> {
    auto ask = [provider = a.str("provider")]() -> Result<Json> { return accounts::get_account_balance(provider); };
    co_return co_await on_blocking(std::move(ask));
  });
  t.add_task("get_manual_balance", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [provider = a.str("provider")]() -> Result<Json> {
      auto b = accounts::get_manual_balance(provider);
      return b ? b->to_json() : Json(nullptr);
    };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("set_manual_balance", [](Args a, CallContext) -> Task<Result<Json>> {
    auto set = [provider = a.str("provider"), amount = a.opt_number("amount")]() -> Result<Json> {
      if (auto st = accounts::set_manual_balance(provider, amount); !st) return fail(st.error());
      return Json(nullptr);
    };
    co_return co_await on_blocking(std::move(set));
  });
}

}  // namespace orvik::app
