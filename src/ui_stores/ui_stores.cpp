/*
 * Keeps two small JSON objects on disk and rereads the file on each call, with no copy in memory.
 * Reads take no lock and parse all or nothing; changes lock their own store, load the map, alter
 * it and write the whole object back. Number changes go through update_ui_prefs, which refuses an
 * unreadable file and non-finite values and skips a write that would change nothing.
 */
#include "ui_stores/ui_stores.hpp"

#include <cmath>
#include <mutex>

#include "common/atomic_store.hpp"
#include "common/json.hpp"
#include "platform/folders.hpp"

namespace orvik::ui_stores {
namespace fs = std::filesystem;

namespace {

// One lock per store, held by every change from its load to its rename.
std::mutex g_flags_lock;
std::mutex g_prefs_lock;

std::optional<Json> parse_object(std::string_view text) {
  auto j = parse_lenient(text);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

}  // namespace

fs::path ui_flags_path() { return platform::app_data_file("ui_flags.json"); }
fs::path ui_prefs_path() { return platform::app_data_file("ui_prefs.json"); }

// One value of the wrong type empties the result: {"a": true, "b": 1} gives no flags at all, not
// just a.
UiFlags parse_ui_flags(std::string_view text) {
  UiFlags out;
  auto j = parse_object(text);
  if (!j) return {};
  for (const auto& [k, v] : j->items()) {
    if (!v.is_boolean()) return {};
    out[k] = v.get<bool>();
  }
  return out;
}

UiPrefs parse_ui_prefs(std::string_view text) {
  UiPrefs out;
  auto j = parse_object(text);
  if (!j) return {};
  for (const auto& [k, v] : j->items()) {
    if (!v.is_number()) return {};
    double d = v.get<double>();
    if (!std::isfinite(d)) return {};  // out of range
    out[k] = d;
  }
  return out;
}

UiFlags load_ui_flags() {
  auto text = read_file(ui_flags_path());
  return text ? parse_ui_flags(*text) : UiFlags{};
}

UiPrefs load_ui_prefs() {
  auto text = read_file(ui_prefs_path());
  return text ? parse_ui_prefs(*text) : UiPrefs{};
}

bool get_ui_flag(const std::string& name) {
  auto flags = load_ui_flags();
  auto it = flags.find(name);
  return it != flags.end() && it->second;
}

Status set_ui_flag(const std::string& name, bool value) {
  // Held across load and write, or two setters could start from the same map and the later write
  // would drop the earlier flag.
  std::lock_guard lock(g_flags_lock);
  auto flags = load_ui_flags();
  flags[name] = value;
  Json j = Json::object();
  for (const auto& [k, v] : flags) j[k] = v;
  return write_json_store(ui_flags_path(), j);
}

double get_ui_pref_num(const std::string& name, double fallback) {
  auto prefs = load_ui_prefs();
  auto it = prefs.find(name);
  if (it == prefs.end() || !std::isfinite(it->second)) return fallback;
  return it->second;
}

namespace {
Status write_prefs(const UiPrefs& prefs) {
  Json j = Json::object();
  for (const auto& [k, v] : prefs) j[k] = v;
  return write_json_store(ui_prefs_path(), j);
}
}  // namespace

// The change runs under a non-recursive lock, so it must not call another function that changes
// preferences.
Status update_ui_prefs(const std::function<void(UiPrefs&)>& change) {
  std::lock_guard lock(g_prefs_lock);
  fs::path path = ui_prefs_path();
  auto text = read_file(path);
  std::error_code ec;
  // A missing file passes this test and starts as an empty map.
  if (!text && fs::exists(path, ec)) return fail("ui_prefs.json cannot be read; nothing was changed");
  UiPrefs prefs = text ? parse_ui_prefs(*text) : UiPrefs{};
  UiPrefs before = prefs;
  change(prefs);
  for (const auto& [k, v] : prefs) {
    if (!std::isfinite(v)) return fail(kNonFinitePref);
  }
  // Removing an absent name or setting an equal value ends here, without touching the file.
  if (prefs == before) return {};
  return write_prefs(prefs);
}

Status set_ui_pref_num(const std::string& name, double value) {
  if (!std::isfinite(value)) return fail(kNonFinitePref);
  return update_ui_prefs([&](UiPrefs& prefs) { prefs[name] = value; });
}

Status remove_ui_pref(const std::string& name) {
  return update_ui_prefs([&](UiPrefs& prefs) { prefs.erase(name); });
}

// Replaces the whole map: stored names absent from prefs are dropped, not merged.
Status save_ui_prefs(const UiPrefs& prefs) {
  return update_ui_prefs([&](UiPrefs& stored) { stored = prefs; });
}

}  // namespace orvik::ui_stores
