#pragma once
// The Gemini key's tier ("paid" or "free"), found by one tiny generation request on a model that
// the free tier does not serve, and remembered in the key store as `gemini_tier`.
#include <optional>
#include <string>
#include <string_view>

#include "accounts/http.hpp"
#include "common/json.hpp"

namespace orvik::accounts {

// What a probe found. Offline (no HTTP answer at all) is told apart from an answer that settles
// nothing, because a start without network keeps the tier it knew.
enum class TierProbe { Paid, Free, Undetermined, Offline };

HttpRequest build_tier_probe_request(std::string_view key, std::string_view base);
// 2xx: paid; 429 naming a limit of 0: free; anything else: undetermined.
TierProbe classify_tier_reply(int status, std::string_view body);
std::optional<std::string> tier_text(TierProbe p);

Task<TierProbe> probe_gemini_tier(std::string key);

// The stored tier, or null.
Json get_gemini_tier();
// Refreshes the stored tier unless it is "paid" and answers it, or null. The key store is read
// and written on the blocking pool.
Task<Json> ensure_gemini_tier();
// After a Gemini key was saved: probe the new key and store what it says (undetermined and
// offline both clear the entry: the old tier says nothing about a new key).
Task<void> store_tier_of_new_key(std::string key);

}  // namespace orvik::accounts
