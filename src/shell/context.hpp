#pragma once
// The application context: the built-in, read-only description of the application that the shell
// needs before it opens a window: the built-in configuration (config/app_config.hpp: identity, the
// window `main`, the page's content-security policy, build and bundle settings, updater settings,
// the capabilities of the window), the embedded page and the default icon. Built once, on a thread
// of its own.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/assets.hpp"

namespace orvik::shell {

struct Icon {
  int width = 16;
  int height = 16;
  std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes per pixel
};

// (The member `config` would hide the namespace of the same name: its types are named in full.)
struct AppContext {
  ::orvik::config::AppConfig config;
  AssetProvider assets;
  Icon default_icon;
  ::orvik::config::PackageInfo package;
  ::orvik::config::Capabilities capabilities;
  // Environment variables the application set for its window's sake (not the user's); the window
  // leaves them out of the environment of the programs it opens.
  std::vector<std::string> window_env_set;

  const ::orvik::config::WindowConfig* window(std::string_view label) const;
};

// Assembles the context from the built-in configuration; takes over the asset provider.
AppContext build_app_context(AssetProvider assets);

// The logo drawn in code at `size` by `size` pixels: a ring on a rounded square, corners
// transparent. The window and the tray take it at the sizes the desktop asks for.
Icon draw_icon(int size);
// The 16x16 logo of the application context.
Icon draw_default_icon();

// The error text of a refused built-in call.
std::string refused_text(std::string_view command);

}  // namespace orvik::shell
