#pragma once
// The custom endpoint's settings, kept in the key store beside the keys, and the environment
// that the stored keys and settings give the engine.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::keychain {

struct CustomEndpoint {
  std::optional<std::string> base_url, mode, timeout_s, parallel, max_blocks, retries, min_wait_s, stream,
      max_tokens, reasoning;
  Json to_json() const;
};

// Never fails: an unreadable store gives ten absent values.
CustomEndpoint load_custom_endpoint();

// An empty text means Automatic. An empty address removes the endpoint with its key.
Status save_custom_endpoint_values(std::string_view base_url, std::string_view mode, std::string_view timeout_s,
                                   std::string_view parallel, std::string_view max_blocks,
                                   std::string_view retries, std::string_view min_wait_s, std::string_view stream,
                                   std::string_view max_tokens, std::string_view reasoning);

// Set on the engine, before the others, when the key store cannot be read: the load's message
// (it never quotes the file). A run that finds no key then reports this instead.
inline constexpr std::string_view kKeyStoreProblemVar = "ORVIK_KEY_STORE_PROBLEM";

// The variables the stored keys and settings set on an engine, in the fixed order: each provider's
// key variable in the catalogue's order, then the ORVIK_CUSTOM_ settings. Only non-empty texts.
// Never fails.
std::vector<std::pair<std::string, std::string>> key_environment();

// The settings clamp: a whole decimal number (one optional "+", at most 4294967295) clamped into
// [lo, hi] as decimal text; nullopt removes the setting.
std::optional<std::string> clamp_setting(std::string_view text, unsigned long lo, unsigned long hi);

}  // namespace orvik::keychain
