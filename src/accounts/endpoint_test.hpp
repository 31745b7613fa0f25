#pragma once
// The connection test of the user's own endpoint: one GET of its model list. A key that is
// already stored is sent only to the address it was saved with; another address without a typed
// key is asked without one.
#include <string>
#include <string_view>
#include <vector>

#include "accounts/http.hpp"
#include "common/result.hpp"

namespace orvik::accounts {

// `base` with every trailing '/' removed, then "/models".
std::string models_url(std::string_view base);

// Blanks trimmed, trailing '/' removed, compared ASCII case-blind; an empty address matches none.
bool same_endpoint(std::string_view a, std::string_view b);

// The ids of an OpenAI-style model listing, in order, duplicates kept; elements without a text id
// are skipped; valid JSON without a `data` array is an empty list. Invalid JSON is the error text
// about the model list.
Result<std::vector<std::string>> parse_model_list(std::string_view body);

// The reply of the request at `url` as the command answers it; a refusal of a request sent with
// no key (`key_sent` false) asks for one.
Result<std::vector<std::string>> classify_model_reply(const HttpReply& reply, std::string_view url,
                                                      bool key_sent = true);

// The key the test sends: the typed one, or (typed empty) the stored key when the stored address
// is the tested one, else none (empty: the request goes without an authorization header, so an
// address not saved yet, a local server with no key, can be tested before it is saved).
std::string choose_endpoint_key(std::string_view base, std::string_view typed_key);

Task<Result<std::vector<std::string>>> test_custom_endpoint(std::string base, std::string typed_key);

}  // namespace orvik::accounts
