#pragma once
// Readers of provider replies for the account features: the Gemini zero-quota error and the
// DeepSeek and OpenRouter balance replies.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace orvik::keychain {

struct AccountBalance {
  std::string provider;
  std::string currency;
  std::optional<double> remaining;
  std::optional<double> used;
  std::optional<bool> is_available;
};

Json to_json(const AccountBalance& b);

// True when the text holds "limit", optional blanks, ':' or '=', optional blanks, and a lone 0.
bool is_zero_quota_error(std::string_view text);
std::optional<AccountBalance> parse_deepseek_balance(const Json& reply);
std::optional<AccountBalance> parse_openrouter_credits(const Json& reply);

// A JSON number, or a text holding a decimal number with no blanks around it.
std::optional<double> number_or_numeric_text(const Json& v);

}  // namespace orvik::keychain
