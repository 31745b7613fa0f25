#pragma once
// The application context: the built-in, read-only description of the application that the shell
// needs before it opens a window (identity, the window `main`, the page's content-security policy,
// build and bundle settings, updater settings, the default icon, the embedded page and the
// capabilities of the window). Built once, on a thread of its own, from the texts of config/.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "shell/assets.hpp"

namespace orvik::shell {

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

struct Icon {
  int width = 16;
  int height = 16;
  std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes per pixel
};

struct AppContext {
  AppConfig config;
  AssetProvider assets;
  Icon default_icon;
  PackageInfo package;
  Capabilities capabilities;
  // Environment variables the application set for its window's sake (not the user's); the window
  // leaves them out of the environment of the programs it opens.
  std::vector<std::string> window_env_set;

  const WindowConfig* window(std::string_view label) const;
};

// Scheme and host of the maker's feeds, by feed ("news", "status").
std::map<std::string, std::string> builtin_feed_bases();

// Assembles the context from the built-in configuration; takes over the asset provider.
AppContext build_app_context(AssetProvider assets);

// The application's version from the built-in configuration ("0.4.6").
std::string app_version();

// The updater's built-in settings: {"endpoints": [...], "pubkey": "..."}.
Json builtin_updater_settings();

// The logo drawn in code at `size` by `size` pixels: a ring on a rounded square, corners
// transparent. The window and the tray take it at the sizes the desktop asks for.
Icon draw_icon(int size);
// The 16x16 logo of the application context.
Icon draw_default_icon();

// The error text of a refused built-in call.
std::string refused_text(std::string_view command);

}  // namespace orvik::shell
