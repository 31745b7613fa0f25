/*
 * Builds the AppContext from the compiled-in configuration and computes the icon pixel by pixel
 * instead of loading an image. build_app_context throws when no window is configured, so a context
 * it returns lists at least one, and AppContext::window searches that list.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace orvik::shell {

// The label must match exactly, and null means no match. The result points into config.windows, so
// it is good only while that vector is left unchanged.
const config::WindowConfig* AppContext::window(std::string_view label) const {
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
      // `corner` is the signed distance to the edge in units, and the scale turns it into pixels:
      // a centre on the edge gets 0.5, one half a pixel inside gets 1.
      double alpha = std::clamp(0.5 - corner * scale, 0.0, 1.0);
      double r = std::sqrt(cx * cx + cy * cy);
      // Full cream at radius 4.2, fading to the background at 2.9 and 5.5.
      double ring = std::clamp(1.0 - std::abs(r - 4.2) / 1.3, 0.0, 1.0);
      std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * size + x) * 4)];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(bg[c] + (fg[c] - bg[c]) * ring));
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  // Small sizes need this: at size 8 the corner pixels would otherwise come out about 0.48 opaque.
  for (int i : {0, size - 1, (size - 1) * size, size * size - 1}) icon.rgba[static_cast<std::size_t>(i * 4 + 3)] = 0;
  return icon;
}

Icon draw_default_icon() { return draw_icon(16); }

AppContext build_app_context(AssetProvider assets) {
  AppContext ctx;
  ctx.config = config::builtin_app_config();
  ctx.package = config::builtin_package();
  ctx.assets = assets;
  ctx.capabilities = config::builtin_capabilities();
  ctx.default_icon = draw_default_icon();
  if (ctx.config.windows.empty()) throw std::runtime_error("the configuration lists no window");
  return ctx;
}

}  // namespace orvik::shell
