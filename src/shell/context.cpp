#include "shell/context.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace orvik::shell {

namespace config_text {
extern const std::string_view app_json;
extern const std::string_view capabilities_main_json;
}  // namespace config_text

namespace {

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

}  // namespace

bool Capabilities::allows(std::string_view command, std::string_view window) const {
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) return false;
  return std::find(allowed.begin(), allowed.end(), command) != allowed.end();
}

bool Capabilities::url_allowed(std::string_view url) const {
  for (const auto& d : opener_deny)
    if (glob_match(d, url)) return false;
  for (const auto& a : opener_allow)
    if (glob_match(a, url)) return true;
  return false;
}

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string refused_text(std::string_view command) {
  return fmt::format("{} not allowed: the window's capabilities do not grant it", command);
}

Icon draw_icon(int size) {
  Icon icon;
  icon.width = icon.height = size;
  icon.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
  // A deep-teal rounded square with a cream ring (the "O"), anti-aliased by coverage, drawn in a
  // 16-unit square scaled to the size (as tools/make_icons.py draws the icon files).
  const std::uint8_t bg[3] = {0x1f, 0x4e, 0x5a};
  const std::uint8_t fg[3] = {0xf4, 0xea, 0xd5};
  const double scale = size / 16.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double cx = (x + 0.5) / scale - 8.0, cy = (y + 0.5) / scale - 8.0;
      // Rounded square with corners of radius 3.5 units.
      double qx = std::max(std::abs(cx) - 4.5, 0.0), qy = std::max(std::abs(cy) - 4.5, 0.0);
      double corner = std::sqrt(qx * qx + qy * qy) - 3.5;
      double alpha = std::clamp(0.5 - corner * scale, 0.0, 1.0);
      double r = std::sqrt(cx * cx + cy * cy);
      double ring = std::clamp(1.0 - std::abs(r - 4.2) / 1.3, 0.0, 1.0);
      std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * size + x) * 4)];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(bg[c] + (fg[c] - bg[c]) * ring));
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  for (int i : {0, size - 1, (size - 1) * size, size * size - 1}) icon.rgba[static_cast<std::size_t>(i * 4 + 3)] = 0;
  return icon;
}

Icon draw_default_icon() { return draw_icon(16); }

namespace {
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

std::map<std::string, std::string> builtin_feed_bases() {
  static const std::map<std::string, std::string> bases = bases_of(Json::parse(config_text::app_json), "feeds");
  return bases;
}

std::string app_version() {
  static const std::string version = Json::parse(config_text::app_json).at("version").get<std::string>();
  return version;
}

Json builtin_updater_settings() {
  static const Json settings = Json::parse(config_text::app_json).at("plugins").at("updater");
  return settings;
}

AppContext build_app_context(AssetProvider assets) {
  const Json app = Json::parse(config_text::app_json);
  const Json caps = Json::parse(config_text::capabilities_main_json);

  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = app.at("productName").get<std::string>();
  c.version = app.at("version").get<std::string>();
  c.identifier = app.at("identifier").get<std::string>();
  for (const auto& w : app.at("app").at("windows")) c.windows.push_back(window_from(w));
  std::string csp;
  for (const auto& d : app.at("app").at("security").at("csp")) {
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
  const Json& u = app.at("plugins").at("updater");
  updater["endpoints"] = u.at("endpoints");
  updater["pubkey"] = u.at("pubkey");
  c.plugins = Json::object({{"updater", updater}});

  const Json& pkg = app.at("package");
  ctx.package = PackageInfo{c.product_name, c.version, pkg.at("authors").at(0).get<std::string>(),
                            pkg.at("description").get<std::string>(), pkg.at("name").get<std::string>()};

  ctx.assets = assets;

  Capabilities& cap = ctx.capabilities;
  cap.windows = strings(caps.at("windows"));
  cap.allowed = strings(caps.at("allow"));
  for (const auto& a : caps.at("scopes").at("opener").at("allow")) cap.opener_allow.push_back(a.at("url").get<std::string>());
  for (const auto& d : caps.at("scopes").at("opener").at("deny")) cap.opener_deny.push_back(d.at("url").get<std::string>());

  ctx.default_icon = draw_default_icon();
  if (c.windows.empty()) throw std::runtime_error("the configuration lists no window");
  return ctx;
}

}  // namespace orvik::shell
