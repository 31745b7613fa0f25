/*
 * Keeps the custom endpoint's settings as text members of the shared key store, and hands stored
 * keys and settings to the engine as environment variables. A save runs under the store's change
 * lock: a strict load, edits to the map in memory, then one write of the whole store. The readers
 * use the lenient load instead, so a store that fails to load looks empty to them. Ranges are
 * applied when saving; reading and exporting pass the stored text on as it stands.
 */
#include "keychain/custom_endpoint.hpp"

#include <array>

#include "common/catalogue.hpp"
#include "common/utf8.hpp"
#include "keychain/key_store.hpp"

namespace orvik::keychain {

namespace {

struct KeyVar {
  const char* member;
  const char* var;
};

// Drives both the removal of the endpoint and the export to the engine, in this order. A setting
// missing here would outlive its endpoint and never reach the engine; load and save spell the
// member names out themselves and must match.
constexpr std::array<KeyVar, 10> kSettingVars = {{
    {"custom_base_url", "ORVIK_CUSTOM_BASE_URL"},
    {"custom_mode", "ORVIK_CUSTOM_MODE"},
    {"custom_timeout_s", "ORVIK_CUSTOM_TIMEOUT_S"},
    {"custom_parallel", "ORVIK_CUSTOM_PARALLEL"},
    {"custom_max_blocks", "ORVIK_CUSTOM_MAX_BLOCKS"},
    {"custom_retries", "ORVIK_CUSTOM_RETRIES"},
    {"custom_min_wait_s", "ORVIK_CUSTOM_MIN_WAIT_S"},
    {"custom_stream", "ORVIK_CUSTOM_STREAM"},
    {"custom_max_tokens", "ORVIK_CUSTOM_MAX_TOKENS"},
    {"custom_reasoning", "ORVIK_CUSTOM_REASONING"},
}};

std::optional<std::string> member(const KeyStrings& view, const char* name) {
  auto it = view.find(name);
  if (it == view.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Json CustomEndpoint::to_json() const {
  return Json{{"base_url", opt_json(base_url)},     {"mode", opt_json(mode)},
              {"timeout_s", opt_json(timeout_s)},   {"parallel", opt_json(parallel)},
              {"max_blocks", opt_json(max_blocks)}, {"retries", opt_json(retries)},
              {"min_wait_s", opt_json(min_wait_s)}, {"stream", opt_json(stream)},
              {"max_tokens", opt_json(max_tokens)}, {"reasoning", opt_json(reasoning)}};
}

CustomEndpoint load_custom_endpoint() {
  // The lenient view holds string members only, so a timeout written by hand as the JSON number 60
  // reads as absent, while "60" is found.
  auto view = load_key_store_lenient();
  CustomEndpoint e;
  e.base_url = member(view, "custom_base_url");
  e.mode = member(view, "custom_mode");
  e.timeout_s = member(view, "custom_timeout_s");
  e.parallel = member(view, "custom_parallel");
  e.max_blocks = member(view, "custom_max_blocks");
  e.retries = member(view, "custom_retries");
  e.min_wait_s = member(view, "custom_min_wait_s");
  e.stream = member(view, "custom_stream");
  e.max_tokens = member(view, "custom_max_tokens");
  e.reasoning = member(view, "custom_reasoning");
  return e;
}

// With the range 30 to 7200, "+45" gives "45", "10" gives "30" and "9000" gives "7200"; "-5",
// "12.5" and "+" give nullopt.
std::optional<std::string> clamp_setting(std::string_view raw, unsigned long lo, unsigned long hi) {
  std::string_view text = trim_unicode(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the next multiplication starts from at most 4294967295 and
    // cannot overflow 64 bits. A larger number is refused, not clamped to hi.
    if (value > 4294967295ULL) return std::nullopt;
  }
  if (value < lo) value = lo;
  if (value > hi) value = hi;
  return std::to_string(value);
}

Status save_custom_endpoint_values(std::string_view base_url, std::string_view mode, std::string_view timeout_s,
                                   std::string_view parallel, std::string_view max_blocks,
                                   std::string_view retries, std::string_view min_wait_s, std::string_view stream,
                                   std::string_view max_tokens, std::string_view reasoning) {
  // Taken before the load: two saves starting from the same content would otherwise undo each
  // other's changes.
  auto lock = lock_key_store_for_change();
  auto store = load_key_store();
  if (!store) return fail(store.error());
  std::string_view address = trim_unicode(base_url);
  // A blank address makes the other arguments irrelevant; erasing a member that is not there does
  // nothing.
  if (address.empty()) {
    for (const auto& s : kSettingVars) store->erase(s.member);
    store->erase("custom");
    return save_key_store(*store);
  }
  (*store)["custom_base_url"] = std::string(address);
  (*store)["custom_mode"] = mode == "cloud" ? "cloud" : "local";
  // A text that clamp_setting refuses also erases the value saved earlier, so "abc" does not leave
  // the old number in force.
  auto number = [&](const char* name, std::string_view text, unsigned long lo, unsigned long hi) {
    if (auto v = clamp_setting(text, lo, hi)) {
      (*store)[name] = *v;
    } else {
      store->erase(name);
    }
  };
  number("custom_timeout_s", timeout_s, 30, 7200);
  number("custom_parallel", parallel, 1, 8);
  number("custom_max_blocks", max_blocks, 4, 32);
  number("custom_retries", retries, 0, 3);
  number("custom_min_wait_s", min_wait_s, 0, 300);
  number("custom_max_tokens", max_tokens, 4000, 128000);
  if (trim_unicode(stream) == "on") {
    (*store)["custom_stream"] = "on";
  } else {
    store->erase("custom_stream");
  }
  std::string_view r = trim_unicode(reasoning);
  if (r == "none" || r == "low" || r == "medium" || r == "high") {
    (*store)["custom_reasoning"] = std::string(r);
  } else {
    store->erase("custom_reasoning");
  }
  return save_key_store(*store);
}

std::vector<std::pair<std::string, std::string>> key_environment() {
  std::optional<std::string> problem;
  // When problem is set the view is empty, so the adds below find nothing and the problem variable
  // is the only entry.
  auto view = load_key_store_lenient(problem);
  std::vector<std::pair<std::string, std::string>> out;
  // The engine names it when a run finds no key, instead of blaming missing settings.
  if (problem) out.emplace_back(std::string(kKeyStoreProblemVar), *problem);
  auto add = [&](const std::string& member, const std::string& var) {
    auto it = view.find(member);
    if (it != view.end() && !it->second.empty()) out.emplace_back(var, it->second);
  };
  // Each provider's key under the variable the catalogue names for it.
  for (const auto& p : catalogue::current().providers) add(p.id, p.key_env);
  for (const auto& kv : kSettingVars) add(kv.member, kv.var);
  return out;
}

}  // namespace orvik::keychain
