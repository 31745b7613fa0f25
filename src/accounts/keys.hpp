#pragma once
// The provider key commands and the custom endpoint's settings as the page calls them: each store
// change, then the engine restart after a key change.
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar/engine.hpp"

namespace orvik::accounts {

// The answer of save_key and save_custom_endpoint; fields in this order.
struct SaveOutcome {
  bool saved = true;
  bool restarted = false;
  bool job_running = false;
  Json to_json() const;
};

// After the store was written: restart an idle engine, leave a busy one (or one whose run state
// cannot be read) running.
Result<SaveOutcome> restart_after_key_change(const sidecar::SidecarState& state);

// The store write and the restart run on the blocking pool; a Gemini key's tier probe between
// them waits on the HTTP thread.
Task<Result<SaveOutcome>> save_key(const sidecar::SidecarState& state, std::string provider, std::string key);
Status clear_key(std::string_view provider);

struct EndpointSettings {
  std::string base_url, mode, timeout_s, parallel, max_blocks, retries, min_wait_s, stream, max_tokens, reasoning;
};
Result<SaveOutcome> save_custom_endpoint(const sidecar::SidecarState& state, const EndpointSettings& s);

}  // namespace orvik::accounts
