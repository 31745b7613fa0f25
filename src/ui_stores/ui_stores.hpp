#pragma once
// ui_flags.json (named booleans) and ui_prefs.json (named numbers) in the app data folder.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/result.hpp"

namespace orvik::ui_stores {

using UiFlags = std::map<std::string, bool>;
using UiPrefs = std::map<std::string, double>;

inline constexpr const char* kNonFinitePref = "refusing to store a non-finite preference";

std::filesystem::path ui_flags_path();
std::filesystem::path ui_prefs_path();

// Never fail: an unreadable or malformed store reads as empty.
UiFlags load_ui_flags();
UiPrefs load_ui_prefs();
UiFlags parse_ui_flags(std::string_view text);
UiPrefs parse_ui_prefs(std::string_view text);

bool get_ui_flag(const std::string& name);
Status set_ui_flag(const std::string& name, bool value);
double get_ui_pref_num(const std::string& name, double fallback);
Status set_ui_pref_num(const std::string& name, double value);
Status remove_ui_pref(const std::string& name);
Status save_ui_prefs(const UiPrefs& prefs);
// Every change of ui_prefs.json goes through here: one lock from the load to the rename, so two
// writers (the page's preferences, the hand-entered balances) never lose each other's values, and
// changes that belong together land in one write. A store that exists but cannot be read is left
// as it is (the change fails) instead of being replaced by the one new value.
Status update_ui_prefs(const std::function<void(UiPrefs&)>& change);

}  // namespace orvik::ui_stores
