#include "accounts/commands.hpp"

#include "accounts/balances.hpp"
#include "accounts/endpoint_test.hpp"
#include "accounts/key_test.hpp"
#include "accounts/keys.hpp"
#include "accounts/tier.hpp"
#include "keychain/custom_endpoint.hpp"
#include "keychain/key_store.hpp"
#include "sidecar/link.hpp"

namespace orvik::app {

void register_accounts_commands(CommandTable& t) {
  t.add("get_key_statuses", RunMode::Task,
        [](const Args&, CallContext&) -> Result<Json> { return keychain::key_statuses().to_json(); });
  t.add("save_key", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string provider = a.str("provider");
    std::string key = a.str("key");
    auto outcome = accounts::save_key(app_sidecar_state(), provider, key);
    if (!outcome) return fail(outcome.error());
    return outcome->to_json();
  });
  t.add("clear_key", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    if (auto st = accounts::clear_key(a.str("provider")); !st) return fail(st.error());
    return Json(nullptr);
  });
  t.add("test_key", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string provider = a.str("provider");
    std::string key = a.str("key");
    if (auto st = accounts::test_key(provider, key); !st) return fail(st.error());
    return Json(nullptr);
  });
  t.add("get_custom_endpoint", RunMode::Task,
        [](const Args&, CallContext&) -> Result<Json> { return keychain::load_custom_endpoint().to_json(); });
  t.add("save_custom_endpoint", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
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
    auto outcome = accounts::save_custom_endpoint(app_sidecar_state(), s);
    if (!outcome) return fail(outcome.error());
    return outcome->to_json();
  });
  t.add("test_custom_endpoint", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string base = a.str("baseUrl");
    std::string key = a.str("apiKey");
    auto models = accounts::test_custom_endpoint(base, key);
    if (!models) return fail(models.error());
    return Json(*models);
  });
  t.add("get_gemini_tier", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> {
    return accounts::get_gemini_tier();
  });
  t.add("ensure_gemini_tier", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> {
    return accounts::ensure_gemini_tier();
  });
  t.add("get_account_balance", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    return accounts::get_account_balance(a.str("provider"));
  });
  t.add("get_manual_balance", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto b = accounts::get_manual_balance(a.str("provider"));
    return b ? b->to_json() : Json(nullptr);
  });
  t.add("set_manual_balance", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string provider = a.str("provider");
    if (auto st = accounts::set_manual_balance(provider, a.opt_number("amount")); !st) return fail(st.error());
    return Json(nullptr);
  });
}

}  // namespace orvik::app
