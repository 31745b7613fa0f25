#pragma once
// The key test: one small request to a provider's public API with a key the user typed, answered
// as success or the short message the settings row shows.
#include <string_view>

#include "accounts/http.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

namespace orvik::accounts {

// The request for a provider id against `base` (scheme and host), as the catalogue's key test of
// that provider describes it. "Unknown provider: {}" for an id without one; "Network error: {}"
// for a key that cannot be sent in a header.
Result<HttpRequest> build_key_test_request(std::string_view provider, std::string_view key, std::string_view base);

// 2xx → success; 401/403 → "Invalid key"; anything else → "Network error: HTTP {code} {phrase}".
Status classify_key_test_status(int status);

// The whole test against the configured address of the provider.
Task<Status> test_key(std::string provider, std::string key);

}  // namespace orvik::accounts
