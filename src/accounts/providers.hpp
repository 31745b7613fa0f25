#pragma once
// The public API address (scheme and host) of each model provider, as the catalogue gives it
// (config/catalogue.json); a test may point one at a fake on this machine through
// ORVIK_TEST_PROVIDER_BASE_<ID> (for example ORVIK_TEST_PROVIDER_BASE_OPENAI), which is honoured
// only for a loopback address, so a key can never be sent elsewhere by the environment.
#include <optional>
#include <string>
#include <string_view>

namespace orvik::accounts {

// nullopt for an id that is no provider of the catalogue, or one without an API address of its own.
std::optional<std::string> provider_base(std::string_view provider);

// The scheme and host of the maker's "news" or "status" feed; ORVIK_TEST_FEED_BASE_NEWS and
// ORVIK_TEST_FEED_BASE_STATUS replace them under the same loopback rule.
std::optional<std::string> feed_base(std::string_view feed);

// http or https to localhost, 127.0.0.0/8 or [::1], with an optional port and nothing else.
bool is_loopback_base(std::string_view url);

}  // namespace orvik::accounts
