#pragma once
// The built-in configuration: config/app.json and config/capabilities/main.json, carried in the
// program as text (config/embed.cmake) and read here: the application's identity and version, its
// window `main`, the page's content-security policy, build and bundle settings, the updater's
// settings, the feeds' addresses, and the capabilities of the window.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace orvik::config {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the directives joined by "; "
  std::string dev_url;
  std::string dist_dir;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bins;
  Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct PackageInfo {
  std::string name;  // "Orvik"
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;  // "orvik-desktop"
};

// The built-in calls the page may make, with the window labels allowed and the URL scope of the
// opener. Everything not listed is refused.
struct Capabilities {
  std::vector<std::string> windows;
  std::vector<std::string> allowed;  // "plugin:<plugin>|<command>"
  std::vector<std::string> opener_allow;  // URL patterns, '*' = any remainder
  std::vector<std::string> opener_deny;

  bool allows(std::string_view command, std::string_view window) const;
  bool url_allowed(std::string_view url) const;
};

// Each reads the built-in text; a configuration that lacks a part the program needs throws.
AppConfig builtin_app_config();
PackageInfo builtin_package();
Capabilities builtin_capabilities();

// The application's version ("0.4.6").
std::string app_version();

// The updater's settings: {"endpoints": [...], "pubkey": "..."}.
Json builtin_updater_settings();

// Scheme and host of the maker's feeds, by feed ("news", "status").
std::map<std::string, std::string> builtin_feed_bases();

}  // namespace orvik::config
