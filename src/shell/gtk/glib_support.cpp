/*
 * Connects C++ callables to GLib's C callbacks for posted work, session-bus calls and opening
 * addresses. State that must outlast a call is put on the heap, passed as the user-data pointer
 * and taken back into a unique_ptr by the callback. A bus call runs from bus_call to bus_got and
 * then bus_replied, and `then` is called once, at whichever step ends it.
 */
#include "shell/gtk/glib_support.hpp"

#include "common/panic.hpp"

namespace orvik::shell::gtk {

std::string error_text(GError* e) {
  std::string s = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  catch_panic(*fn);
  // Removing the source is required: a second run would use the function freed here.
  return G_SOURCE_REMOVE;
}

namespace {

void bus_replied(GObject* bus, GAsyncResult* res, gpointer data) {
  std::unique_ptr<BusCall> c(static_cast<BusCall*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
  std::string error = reply ? std::string() : error_text(err);
  // `then` only borrows the reply, which is released right after, so it must take its own
  // reference to keep it.
  catch_panic([&] { c->then(reply, std::move(error)); });
  if (reply) g_variant_unref(reply);
}

void bus_got(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<BusCall> c(static_cast<BusCall*>(data));
  GError* err = nullptr;
  GRef<GDBusConnection> bus(g_bus_get_finish(res, &err));
  if (!bus) {
    std::string error = error_text(err);
    catch_panic([&] { c->then(nullptr, std::move(error)); });
    return;
  }
  // Built only once the bus is held, as the call below consumes the floating variant; on the
  // failure path none is created.
  GVariant* params = c->params();
  BusCall* raw = c.release();  // owned by the reply's callback from here on
  g_dbus_connection_call(bus.get(), raw->name, raw->object, raw->interface, raw->method, params, raw->reply_type,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, bus_replied, raw);
}

}  // namespace

void bus_call(BusCall call) { g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_got, new BusCall(std::move(call))); }

// LaunchContext reads this list when constructed, so make_gtk_shell fills it before the shell
// exists.
std::vector<std::string>& own_window_env() {
  static std::vector<std::string> names;
  return names;
}

void launch_uri(const std::string& uri, std::function<void(Status)> done) {
  auto on_launched = +[](GObject*, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::function<void(Status)>> d(static_cast<std::function<void(Status)>*>(data));
    GError* err = nullptr;
    Status s = g_app_info_launch_default_for_uri_finish(res, &err) ? Status{} : fail(error_text(err));
    catch_panic([&] { (*d)(std::move(s)); });
  };
  LaunchContext launch;
  g_app_info_launch_default_for_uri_async(uri.c_str(), launch.ctx, nullptr, on_launched,
                                          new std::function<void(Status)>(std::move(done)));
}

}  // namespace orvik::shell::gtk
