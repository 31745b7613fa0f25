#include "accounts/keys.hpp"

#include "accounts/tier.hpp"

#include "db/job_reads.hpp"
#include "db/locations.hpp"
#include "keychain/custom_endpoint.hpp"
#include "keychain/key_store.hpp"

namespace orvik::accounts {

Json SaveOutcome::to_json() const {
  return Json{{"saved", saved}, {"restarted", restarted}, {"job_running", job_running}};
}

Result<SaveOutcome> restart_after_key_change(const sidecar::SidecarState& state) {
  auto outcome = sidecar::restart_after_key_change(state, [] {
    // A check that fails counts as a run going: a working engine is never cut off on a guess.
    return db::check_job_running(db::state_db_path()).value_or(true);
  });
  if (!outcome) return fail(outcome.error());
  return SaveOutcome{true, outcome->restarted, outcome->job_running};
}

Task<Result<SaveOutcome>> save_key(const sidecar::SidecarState& state, std::string provider, std::string key) {
  auto store = [provider, key] { return keychain::store_key(provider, key); };
  if (auto st = co_await on_blocking(std::move(store)); !st) co_return fail(st.error());
  if (provider == "gemini") {
    // The tier remembered for the previous key says nothing about this one: ask about the new key.
    co_await store_tier_of_new_key(key);
  }
  auto restart = [&state] { return restart_after_key_change(state); };
  co_return co_await on_blocking(std::move(restart));
}

Status clear_key(std::string_view provider) { return keychain::remove_key(provider); }

Result<SaveOutcome> save_custom_endpoint(const sidecar::SidecarState& state, const EndpointSettings& s) {
  if (auto st = keychain::save_custom_endpoint_values(s.base_url, s.mode, s.timeout_s, s.parallel, s.max_blocks,
                                                      s.retries, s.min_wait_s, s.stream, s.max_tokens, s.reasoning);
      !st) {
    return fail(st.error());
  }
  return restart_after_key_change(state);
}

}  // namespace orvik::accounts
