/*
 * Turns the embedded JSON texts into typed settings. The application text is parsed once and
 * shared by the functions that read identity, version, windows, updater and feeds, while the
 * capabilities text is parsed on each request. Parts read with at() throw when absent; window
 * options and feed entries are more tolerant. Capabilities then answers permission questions from
 * its lists and refuses whatever they do not name.
 */
#include "config/app_config.hpp"

#include <algorithm>

namespace orvik::config {

namespace text {
extern const std::string_view app_json;
extern const std::string_view capabilities_main_json;
}  // namespace text

namespace {

// Parsed on first use; initialisation of a local static is thread-safe. If parsing throws, the
// static stays unset and the next call parses again.
const Json& app_json() {
  static const Json app = Json::parse(text::app_json);
  return app;
}

// "abc*" matches "abc" and "abcd" but not "ab", and a lone "*" matches any text. A star elsewhere
// is literal: "a*c" matches just the text "a*c".
bool glob_match(std::string_view pattern, std::string_view text) {
  // Only a trailing '*' is a wildcard in our scopes.
  if (!pattern.empty() && pattern.back() == '*') {
    auto prefix = pattern.substr(0, pattern.size() - 1);
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
  }
  return pattern == text;
}

std::vector<std::string> strings(const Json& j) {
  std::vector<std::string> out;
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

// Label, url and title must be present. Each other option falls back to the same default that
// WindowConfig declares, so a changed default has to be changed in both places; a member of the
// wrong type throws instead of falling back.
WindowConfig window_from(const Json& w) {
  WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.url = w.at("url").get<std::string>();
  c.title = w.at("title").get<std::string>();
  c.width = w.value("width", 800);
  c.height = w.value("height", 600);
  c.min_width = w.value("minWidth", 0);
  c.min_height = w.value("minHeight", 0);
  c.center = w.value("center", false);
  c.resizable = w.value("resizable", true);
  c.maximizable = w.value("maximizable", true);
  c.minimizable = w.value("minimizable", true);
  c.closable = w.value("closable", true);
  c.decorations = w.value("decorations", true);
  c.visible = w.value("visible", true);
  c.focus = w.value("focus", true);
  c.fullscreen = w.value("fullscreen", false);
  c.maximized = w.value("maximized", false);
  c.drag_drop = w.value("dragDropEnabled", true);
  c.zoom_hotkeys = w.value("zoomHotkeysEnabled", false);
  c.incognito = w.value("incognito", false);
  return c;
}

// A section that is absent or not an object gives an empty map, and entries that are not strings
// are skipped, so this lookup does not throw for them.
std::map<std::string, std::string> bases_of(const Json& app, const char* section) {
  std::map<std::string, std::string> out;
  if (auto it = app.find(section); it != app.end() && it->is_object()) {
    for (const auto& [id, base] : it->items()) {
      if (base.is_string()) out.emplace(id, base.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Both names are compared exactly, without wildcards, and each listed command holds for each
// listed window: there is no pairing between the two lists.
bool Capabilities::allows(std::string_view command, std::string_view window) const {
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) return false;
  return std::find(allowed.begin(), allowed.end(), command) != allowed.end();
}

// Deny patterns are tried first, so a URL matching both lists is refused. One that matches neither
// is refused too, which makes an empty allow list refuse everything.
bool Capabilities::url_allowed(std::string_view url) const {
  for (const auto& d : opener_deny)
    if (glob_match(d, url)) return false;
  for (const auto& a : opener_allow)
    if (glob_match(a, url)) return true;
  return false;
}

AppConfig builtin_app_config() {
  const Json& app = app_json();
  AppConfig c;
  c.product_name = app.at("productName").get<std::string>();
  c.version = app.at("version").get<std::string>();
  c.identifier = app.at("identifier").get<std::string>();
  for (const auto& w : app.at("app").at("windows")) c.windows.push_back(window_from(w));
  std::string csp;
  for (const auto& d : app.at("app").at("security").at("csp")) {
    // The separator goes in before each directive but the first: "a" and "b" become "a; b".
    if (!csp.empty()) csp += "; ";
    csp += d.get<std::string>();
  }
  c.csp = csp;
  c.dev_url = app.at("build").at("devUrl").get<std::string>();
  c.dist_dir = app.at("build").at("frontendDist").get<std::string>();
  c.bundle_icons = strings(app.at("bundle").at("icon"));
  c.external_bins = strings(app.at("bundle").at("externalBin"));
  // The updater's settings, members in name order.
  Json updater = Json::object();
  // Just these two members are copied, so any other updater setting stays out of `plugins`;
  // builtin_updater_settings returns the whole object instead.
  const Json& u = app.at("plugins").at("updater");
  updater["endpoints"] = u.at("endpoints");
  updater["pubkey"] = u.at("pubkey");
  c.plugins = Json::object({{"updater", updater}});
  return c;
}

// Takes the first author alone, and an empty authors list throws. The values are positional and
// must keep the member order of PackageInfo.
PackageInfo builtin_package() {
  const Json& app = app_json();
  const Json& pkg = app.at("package");
  return PackageInfo{app.at("productName").get<std::string>(), app.at("version").get<std::string>(),
                     pkg.at("authors").at(0).get<std::string>(), pkg.at("description").get<std::string>(),
                     pkg.at("name").get<std::string>()};
}

Capabilities builtin_capabilities() {
  const Json caps = Json::parse(text::capabilities_main_json);
  Capabilities cap;
  cap.windows = strings(caps.at("windows"));
  cap.allowed = strings(caps.at("allow"));
  for (const auto& a : caps.at("scopes").at("opener").at("allow")) cap.opener_allow.push_back(a.at("url").get<std::string>());
  for (const auto& d : caps.at("scopes").at("opener").at("deny")) cap.opener_deny.push_back(d.at("url").get<std::string>());
  return cap;
}

std::map<std::string, std::string> builtin_feed_bases() {
  static const std::map<std::string, std::string> bases = bases_of(app_json(), "feeds");
  return bases;
}

std::string app_version() {
  static const std::string version = app_json().at("version").get<std::string>();
  return version;
}

Json builtin_updater_settings() {
  static const Json settings = app_json().at("plugins").at("updater");
  return settings;
}

}  // namespace orvik::config
