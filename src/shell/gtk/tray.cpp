// The logo at the sizes the desktop asks for, and the tray: an AppIndicator with its menu, its icon
// file in a folder only this user may use.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <cstdio>

#include "platform/folders.hpp"

namespace orvik::shell::gtk {

// The logo at `size` pixels: the context's own 16x16 one, or drawn at that size.
GdkPixbuf* GtkShell::icon_pixbuf(int size) const {
  const Icon drawn = size == ctx_.default_icon.width ? Icon{} : draw_icon(size);
  const Icon& ic = drawn.rgba.empty() ? ctx_.default_icon : drawn;
  GBytes* bytes = g_bytes_new(ic.rgba.data(), ic.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ic.width, ic.height, ic.width * 4);
  g_bytes_unref(bytes);
  return p;
}

// Writes the tray icon into the private runtime folder's `icons` folder; answers that folder.
Result<std::filesystem::path> GtkShell::write_tray_icon() const {
  auto base = platform::private_runtime_dir();
  if (!base) return fail(base.error());
  auto dir = platform::private_subdir(*base, "icons");
  if (!dir) return fail(dir.error());
  GRef<GdkPixbuf> pix(icon_pixbuf(kTrayIconSize));
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pix.get(), &buf, &len, "png", &err, nullptr)) return fail(error_text(err));
  auto st = platform::write_private_file(*dir, "orvik-tray.png", std::string_view(buf, len));
  g_free(buf);
  if (!st) return fail(st.error());
  return *dir;
}

bool GtkShell::watcher_present() {
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

Status GtkShell::create_tray(std::string tooltip, std::vector<TrayItem> items) {
  return on_main([&]() -> Status {
    // The indicator takes its icon from a file (PNG, at a size the tray host scales down to its
    // panel's) in a folder only we may use. When it cannot be written there, the tray shows the
    // installed icon by its name.
    auto dir = write_tray_icon();
    if (!dir) std::fprintf(stderr, "[tray] the tray icon file cannot be written (%s); using the installed icon\n", dir.error().c_str());

    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(it.text.c_str());
      g_object_set_data_full(G_OBJECT(mi), "orvik-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer self) {
                         auto* s = static_cast<GtkShell*>(self);
                         std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "orvik-id"));
                         if (s->hooks_.tray_item) s->hooks_.tray_item(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    indicator_ = dir ? app_indicator_new_with_path(ctx_.config.identifier.c_str(), "orvik-tray",
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str())
                     : app_indicator_new(ctx_.config.identifier.c_str(), ctx_.config.identifier.c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("the tray icon could not be created");
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<GtkShell*>(self)->tray_host_ = connected;
                     }),
                     this);
    tray_host_ = watcher_present();
    return {};
  });
}

}  // namespace orvik::shell::gtk
