/*
 * Pins the fixed facts of the application: its identity, main window, content policy, updater
 * settings, drawn icon and the calls its page may make. The context tests build a fresh context
 * from the embedded assets and read its fields. The icon tests look at single pixels in the raw
 * RGBA bytes, four to a pixel, row by row.
 */
#include <gtest/gtest.h>

#include "shell/context.hpp"

using namespace orvik::shell;

TEST(AppContext, IdentityWindowAndPolicy) {
  AppContext ctx = build_app_context(embedded_assets());
  EXPECT_EQ(ctx.config.product_name, "Orvik");
  EXPECT_EQ(ctx.config.version, "0.4.6");
  EXPECT_EQ(ctx.config.identifier, "com.orvik.desktop");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const orvik::config::WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Orvik");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1160, 740));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(900, 600));
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.zoom_hotkeys);

  // Fourteen directives in order, joined by "; ".
  std::vector<std::string> d;
  std::string csp = ctx.config.csp;
  // s is the start of a directive and e its end; the next one starts two characters later, past
  // the separator. For "a; bc" the pairs are 0,1 and 3,5, then s becomes 7 and the loop ends.
  for (std::size_t s = 0, e; s < csp.size(); s = e + 2) {
    e = csp.find("; ", s);
    if (e == std::string::npos) e = csp.size();
    d.push_back(csp.substr(s, e - s));
  }
  ASSERT_EQ(d.size(), 14u);
  EXPECT_EQ(d[0], "default-src 'self'");
  EXPECT_EQ(d[1], "script-src 'self'");
  EXPECT_TRUE(d[6].starts_with("connect-src 'self' ipc: "));
  EXPECT_EQ(d[13], "frame-ancestors 'none'");

  EXPECT_EQ(ctx.config.plugins["updater"].begin().key(), "endpoints");
  EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_TRUE(ctx.config.plugins["updater"]["endpoints"][0].get<std::string>().ends_with("/updates/latest.json"));
  EXPECT_EQ(ctx.config.bundle_icons.size(), 5u);
  EXPECT_EQ(ctx.package.crate_name, "orvik-desktop");
}

TEST(AppContext, DefaultIconIsSixteenSquareWithClearCorners) {
  Icon icon = draw_default_icon();
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Pixels 0, 15, 240 and 255 are the four corners of a 16 by 16 square, and byte 3 of a pixel is
  // its alpha.
  for (int i : {0, 15, 240, 255}) EXPECT_EQ(icon.rgba[i * 4 + 3], 0) << i;
  EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 255);
}

TEST(AppContext, TheLogoScalesToTheSizesTheWindowAndTrayTake) {
  EXPECT_EQ(draw_icon(16).rgba, draw_default_icon().rgba);
  for (int n : {32, 48, 64, 256}) {
    Icon icon = draw_icon(n);
    ASSERT_EQ(icon.width, n);
    ASSERT_EQ(icon.rgba.size(), static_cast<std::size_t>(n * n * 4)) << n;
    // Gives the address of a pixel's red byte, so index 3 is its alpha. The pointer leads into
    // this pass's icon and must not outlive it.
    auto px = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * n + x) * 4)]; };
    for (auto [x, y] : {std::pair{0, 0}, {n - 1, 0}, {0, n - 1}, {n - 1, n - 1}}) EXPECT_EQ(px(x, y)[3], 0) << n;
    // Teal in the middle, the cream ring 4.2 of 16 units out from it, at every size.
    EXPECT_EQ(px(n / 2, n / 2)[0], 0x1f) << n;
    EXPECT_EQ(px(n / 2, n / 2)[3], 255) << n;
    // The cast cuts the fraction: at 32 pixels 16 + 8.4 gives column 24, at 256 pixels 128 + 67.2
    // gives 195.
    int ring = static_cast<int>(n / 2 + 4.2 * n / 16);
    // A red value above 0xc0 tells the cream ring from the teal, whose red is 0x1f, and leaves
    // room for blended edges.
    EXPECT_GT(px(ring, n / 2)[0], 0xc0) << n;
  }
}

TEST(Capabilities, GrantExactlyTheBuiltInCallsThePageMakes) {
  AppContext ctx = build_app_context(embedded_assets());
  const auto& c = ctx.capabilities;
  for (const char* ok : {"plugin:app|version", "plugin:path|dirname", "plugin:path|resolve_directory", "plugin:path|join",
                         "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:opener|open_url",
                         "plugin:webview|set_webview_zoom", "plugin:event|listen", "plugin:updater|check",
                         "plugin:updater|download_and_install", "plugin:process|restart"})
    EXPECT_TRUE(c.allows(ok, "main")) << ok;
  // The 13 names above are the whole list, so a newly granted call fails here until it is added to
  // them.
  EXPECT_EQ(c.allowed.size(), 13u);
  // Several of these share a plugin with a granted call, such as exit beside restart: a grant
  // covers one command, not its plugin.
  for (const char* no : {"plugin:process|exit", "plugin:shell|spawn", "plugin:shell|execute", "plugin:shell|open",
                         "plugin:window|set_title", "plugin:window|hide", "plugin:webview|set_webview_size",
                         "plugin:notification|notify", "plugin:opener|reveal_item_in_dir"})
    EXPECT_FALSE(c.allows(no, "main")) << no;
  // A grant also depends on the window label; the same call from another window is refused.
  EXPECT_FALSE(c.allows("plugin:app|version", "other"));
  EXPECT_TRUE(c.url_allowed("https://example.org/x"));
  EXPECT_TRUE(c.url_allowed("mailto:a@b.c"));
  EXPECT_FALSE(c.url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(c.url_allowed("javascript:alert(1)"));
}
