// What the window asks of the desktop over the session bus, without blocking the main loop:
// taskbar progress (the launcher-entry signal), notifications, reveals; and opening links.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/panic.hpp"

namespace orvik::shell::gtk {

// Taskbar progress goes out as a launcher-entry signal on the session bus. The bus is got
// asynchronously once and kept; updates made meanwhile wait in order and go out when it comes.
void GtkShell::set_progress(ProgressState state, std::optional<int> percent, std::function<void(Status)> done) {
  LauncherUpdate u{state == ProgressState::Normal ? (percent.value_or(0) / 100.0) : 0.0, state != ProgressState::None,
                   std::move(done)};
  post([this, u = std::move(u)]() mutable {
    launcher_updates_.push_back(std::move(u));
    if (launcher_bus_) return send_launcher_updates();
    if (launcher_bus_pending_) return;
    launcher_bus_pending_ = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, launcher_bus_got, this);
  });
}

void GtkShell::launcher_bus_got(GObject*, GAsyncResult* res, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->launcher_bus_pending_ = false;
  GError* err = nullptr;
  self->launcher_bus_.reset(g_bus_get_finish(res, &err));
  if (!self->launcher_bus_) {
    std::string error = error_text(err);
    auto waiting = std::exchange(self->launcher_updates_, {});
    for (auto& u : waiting) catch_panic([&] { u.done(fail(error)); });
    return;
  }
  self->send_launcher_updates();
}

// On the main loop, with the bus held. Emitting a signal only queues the message.
void GtkShell::send_launcher_updates() {
  auto waiting = std::exchange(launcher_updates_, {});
  std::string app_uri = fmt::format("application://{}.desktop", ctx_.config.identifier);
  for (auto& u : waiting) {
    Status s;
    if (launcher_bus_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(u.value));
      g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(u.visible));
      GError* err = nullptr;
      if (!g_dbus_connection_emit_signal(launcher_bus_.get(), nullptr, "/com/orvik/desktop/launcher",
                                         "com.canonical.Unity.LauncherEntry", "Update",
                                         g_variant_new("(sa{sv})", app_uri.c_str(), &props), &err)) {
        s = fail(error_text(err));
        launcher_bus_.reset();  // a closed connection: the next update asks for the bus again
      }
    } else {
      s = fail("the session bus went away");
    }
    catch_panic([&] { u.done(std::move(s)); });
  }
}

void GtkShell::notify(std::string title, std::string body, std::function<void(Status)> done) {
  post([this, title = std::move(title), body = std::move(body), done = std::move(done)]() mutable {
    // The body is plain text: notification servers read markup in it, so it is escaped.
    std::string esc = GString_(g_markup_escape_text(body.c_str(), -1)).get();
    std::string app = ctx_.config.product_name;
    // The desktop entry's id and icon name, for servers that show the application's icon.
    std::string id = ctx_.config.identifier;
    auto params = [app, id, title, esc] {
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(id.c_str()));
      return g_variant_new("(susss@as@a{sv}i)", app.c_str(), 0u, id.c_str(), title.c_str(), esc.c_str(),
                           g_variant_new_strv(nullptr, 0), g_variant_builder_end(&hints), -1);
    };
    auto then = [done = std::move(done)](GVariant* reply, std::string error) {
      done(reply ? Status{} : fail(std::move(error)));
    };
    bus_call(BusCall{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "Notify", std::move(params), G_VARIANT_TYPE("(u)"),
                     std::move(then)});
  });
}

void GtkShell::reveal(std::filesystem::path path, std::function<void(Status)> done) {
  post([path = std::move(path), done = std::move(done)]() mutable {
    GRef<GFile> file(g_file_new_for_path(path.c_str()));
    std::string uri = GString_(g_file_get_uri(file.get())).get();
    GRef<GFile> parent(g_file_get_parent(file.get()));
    std::optional<std::string> folder;
    if (parent) folder = GString_(g_file_get_uri(parent.get())).get();
    auto params = [uri] {
      const char* uris[] = {uri.c_str(), nullptr};
      return g_variant_new("(^ass)", uris, "");
    };
    auto then = [folder, done = std::move(done)](GVariant* reply, std::string) mutable {
      if (reply) return done(Status{});
      // No file manager service: open the folder that holds the item (never the item itself).
      if (!folder) return done(fail("the item has no folder"));
      launch_uri(*folder, std::move(done));
    };
    bus_call(BusCall{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                     "ShowItems", std::move(params), nullptr, std::move(then)});
  });
}

Status GtkShell::open_url(std::string_view url) {
  if (!openable_url(url)) return fail(fmt::format("Not allowed to open url {}", url));
  std::string u(url);
  GError* err = nullptr;
  LaunchContext launch;
  if (!g_app_info_launch_default_for_uri(u.c_str(), launch.ctx, &err)) return fail(error_text(err));
  return {};
}

}  // namespace orvik::shell::gtk
