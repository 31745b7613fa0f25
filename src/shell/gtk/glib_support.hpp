#pragma once
// GLib and GIO for the window back end: owned pointers, error texts, work posted to the main loop,
// asynchronous session-bus calls and opening an address with the system's handler.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "common/result.hpp"

namespace orvik::shell::gtk {

// GLib's owned pointers.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

// The error's text (freeing it), or "unknown error".
std::string error_text(GError* e);

// Runs a heap-held std::function<void()> once on the main loop (g_main_context_invoke's callback).
gboolean run_posted(gpointer data);

// One method call on the session bus, made from the main loop without blocking it: the bus is
// got and the method called asynchronously; `then` gets the reply (null, with the error's text,
// when either step failed). The call gives up after 5 s.
struct BusCall {
  const char* name;
  const char* object;
  const char* interface;
  const char* method;
  std::function<GVariant*()> params;
  const GVariantType* reply_type;
  std::function<void(GVariant* reply, std::string error)> then;
};
void bus_call(BusCall call);

// The variables the application set for this window only (AppContext::window_env_set).
std::vector<std::string>& own_window_env();

// A launch context for the programs the window opens: the environment as the user left it.
struct LaunchContext {
  GAppLaunchContext* ctx = g_app_launch_context_new();
  LaunchContext() {
    for (const auto& n : own_window_env()) g_app_launch_context_unsetenv(ctx, n.c_str());
  }
  ~LaunchContext() { g_object_unref(ctx); }
  LaunchContext(const LaunchContext&) = delete;
  LaunchContext& operator=(const LaunchContext&) = delete;
};

// Opens an address with the system's handler, asynchronously; `done` runs on the main loop.
void launch_uri(const std::string& uri, std::function<void(Status)> done);

}  // namespace orvik::shell::gtk
