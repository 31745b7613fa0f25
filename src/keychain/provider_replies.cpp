/*
 * Reads parsed provider replies into AccountBalance records and spots a quota limit of zero in
 * error text. Both balance parsers take amounts through number_or_numeric_text, so a figure may
 * come as a JSON number or as text, and one that cannot be read stays absent instead of becoming
 * zero. A reply without the expected outer shape gives nullopt, which differs from a record with
 * absent amounts.
 */
#include "keychain/provider_replies.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

namespace orvik::keychain {

Json to_json(const AccountBalance& b) {
  Json j;
  j["provider"] = b.provider;
  j["currency"] = b.currency;
  j["remaining"] = opt_json(b.remaining);
  j["used"] = opt_json(b.used);
  j["is_available"] = opt_json(b.is_available);
  return j;
}

bool is_zero_quota_error(std::string_view text) {
  constexpr std::string_view needle = "limit";
  // A failed match moves on to the next occurrence, so an earlier "limit: 50" does not hide a
  // later "limit: 0".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    std::size_t i = at + needle.size();
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '0') continue;
    ++i;
    // The zero must stand alone: "limit=0," matches, while "limit: 0.5" and "limit: 05" do not.
    if (i == text.size() || !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) return true;
  }
  return false;
}

std::optional<double> number_or_numeric_text(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  // A leading plus sign is a decimal form too; from_chars takes only the minus.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // from_chars reads decimal forms only (no blanks, no hexadecimal) and, unlike strtod, never
  // follows the process locale: under a desktop locale with a decimal comma "110.00" stays 110.
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // Trailing characters are refused, so "12 USD" gives nullopt and not 12, as does a number
  // outside the range of double.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::optional<AccountBalance> parse_deepseek_balance(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto infos = reply.find("balance_infos");
  if (infos == reply.end() || !infos->is_array() || infos->empty()) return std::nullopt;
  // Only the first entry is read; further entries are ignored.
  const Json& first = (*infos)[0];
  AccountBalance b{"deepseek", "USD", std::nullopt, std::nullopt, std::nullopt};
  if (first.is_object()) {
    if (auto c = first.find("currency"); c != first.end() && c->is_string()) b.currency = c->get<std::string>();
    if (auto t = first.find("total_balance"); t != first.end()) b.remaining = number_or_numeric_text(*t);
  }
  if (auto a = reply.find("is_available"); a != reply.end() && a->is_boolean()) b.is_available = a->get<bool>();
  return b;
}

std::optional<AccountBalance> parse_openrouter_credits(const Json& reply) {
  const Json* data = &reply;
  if (reply.is_object()) {
    if (auto d = reply.find("data"); d != reply.end()) data = &*d;
  }
  if (!data->is_object()) return std::nullopt;
  std::optional<double> credits, usage;
  if (auto c = data->find("total_credits"); c != data->end()) credits = number_or_numeric_text(*c);
  if (auto u = data->find("total_usage"); u != data->end()) usage = number_or_numeric_text(*u);
  AccountBalance b{"openrouter", "USD", std::nullopt, usage, std::nullopt};
  // A remainder needs both figures; with usage alone, used is still reported.
  if (credits && usage) b.remaining = *credits - *usage;
  return b;
}

}  // namespace orvik::keychain
