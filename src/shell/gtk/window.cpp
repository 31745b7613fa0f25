// The window and its web view: built in steps (the frame, the web context with the private scheme,
// the page's message handler, the view, the channels, the navigation guard, the page's load, the
// drops, the window's own events), the private scheme that serves the page from memory, the page's
// calls, and the files dropped on the window.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "common/base_dirs.hpp"
#include "common/runtime.hpp"
#include "platform/folders.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_env.hpp"

namespace orvik::shell::gtk {

namespace {

// Whether the desktop asks for dark: the settings' dark preference, a "-dark" theme, or
// GTK_THEME=NAME:dark (how the web view decides the page's prefers-color-scheme too).
bool prefers_dark() {
  GtkSettings* st = gtk_settings_get_default();
  if (!st) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(st, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  GString_ owned(theme);
  if (dark || (theme && g_str_has_suffix(theme, "-dark"))) return true;
  const char* env = std::getenv("GTK_THEME");
  return env && g_str_has_suffix(env, ":dark");
}

// The page's background (--bg of its light and dark tokens): the window shows it from the moment
// it is mapped, so the wait for the page's first paint is not a white flash.
GdkRGBA page_background(bool dark) {
  return dark ? GdkRGBA{0x1B / 255.0, 0x18 / 255.0, 0x10 / 255.0, 1.0} : GdkRGBA{0xF5 / 255.0, 0xEF / 255.0, 0xE4 / 255.0, 1.0};
}

// ---- the private scheme ----

void finish_scheme(WebKitURISchemeRequest* request, AssetResponse a) {
  auto* body = new std::string(std::move(a.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  gsize len = g_bytes_get_size(bytes);
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> res(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(len)));
  webkit_uri_scheme_response_set_status(res.get(), static_cast<guint>(a.status), a.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(res.get(), a.content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", a.content_type.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  if (a.policy) soup_message_headers_append(h, "Content-Security-Policy", a.policy->c_str());
  webkit_uri_scheme_response_set_http_headers(res.get(), h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, res.get());
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  if (!u.starts_with(std::string(kPageOrigin) + "/") && u != kPageOrigin) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::string p = path ? path : "/";
  g_object_ref(request);
  auto finish = [request](AssetResponse a) {
    finish_scheme(request, std::move(a));
    g_object_unref(request);
  };
  if (s->first_files_.take(p, finish)) return;
  finish(serve_asset(s->ctx_.assets, s->ctx_.config.csp, p));
}

// ---- drag and drop: the files' paths for the page ----

std::vector<std::string> uri_list_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    GString_ p(g_filename_from_uri(*u, nullptr, nullptr));
    if (p) out.emplace_back(p.get());
  }
  g_strfreev(uris);
  return out;
}

Json position(int x, int y) { return Json{{"x", x}, {"y", y}}; }

}  // namespace

// ---- commands from the page ----

void GtkShell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the page of our own scheme may call.
  const char* current = webkit_web_view_get_uri(view_);
  if (!current || !std::string_view(current).starts_with(std::string(kPageOrigin) + "/")) {
    webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
    return;
  }
  GString_ text(jsc_value_to_json(value, 0));
  auto parsed = text ? parse_lenient_checked(text.get()) : Result<Json>(Json());
  if (!parsed && parsed.error() == kJsonTooDeep) {
    webkit_script_message_reply_return_error_message(reply, std::string(kJsonTooDeep).c_str());
    return;
  }
  Json msg = parsed ? std::move(*parsed) : Json();
  if (!msg.is_object()) {
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return;
  }
  if (msg.contains("channelDrop") && msg["channelDrop"].is_string()) {
    bridge_.channels().drop(msg["channelDrop"].get<std::string>());
    webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
    return;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return;
  }
  std::string name = msg["cmd"].get<std::string>();
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  webkit_script_message_reply_ref(reply);
  JSCContext* jsctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  bridge_.call(kMainWindow, name, std::move(args), [this, reply, jsctx, answered](Json answer) {
    if (answered->exchange(true)) return;
    std::string text = to_compact(answer);
    post([reply, jsctx, text] {
      JSCValue* v = jsc_value_new_from_json(jsctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsctx);
    });
  });
}

// ---- the window, step by step ----

void GtkShell::build_window() {
  const config::WindowConfig* wc = ctx_.window(kMainWindow);
  frame_window(*wc);
  GRef<WebKitWebContext> wctx = web_context();
  GRef<WebKitUserContentManager> ucm = content_manager();
  make_view(wctx.get(), ucm.get());
  connect_channels();
  guard_navigation();
  follow_page_load();
  if (wc->drag_drop) accept_drops();
  connect_window_events();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  std::string url = fmt::format("{}/{}", kPageOrigin, wc->url);
  webkit_web_view_load_uri(view_, url.c_str());
  if (trace_) {
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->mark("window_mapped");
                       return FALSE;
                     }),
                     this);
  }
  if (wc->visible) gtk_widget_show_all(GTK_WIDGET(window_));
  mark("window_built");
}

// The top-level window as the configuration describes it, with the logo at every size.
void GtkShell::frame_window(const config::WindowConfig& wc) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, wc.width, wc.height);
  gtk_window_set_position(window_, wc.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(window_, wc.resizable);
  gtk_window_set_decorated(window_, wc.decorations);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry g{};
    g.min_width = wc.min_width;
    g.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // Every size a window manager, task switcher or dock picks from; the 16x16 one is the context's.
  GList* icons = nullptr;
  for (int size : kWindowIconSizes) icons = g_list_append(icons, icon_pixbuf(size));
  gtk_window_set_icon_list(window_, icons);
  g_list_free_full(icons, g_object_unref);
}

// Website data kept under the app data folder, so the page's local storage survives restarts; the
// private scheme registered as secure (clipboard, storage) and CORS-enabled.
GRef<WebKitWebContext> GtkShell::web_context() {
  std::filesystem::path data = platform::app_data_dir().value_or(temp_dir() / "Orvik") / "webview";
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  GRef<WebKitWebsiteDataManager> dm(webkit_website_data_manager_new(
      "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr));
  GRef<WebKitWebContext> wctx(webkit_web_context_new_with_website_data_manager(dm.get()));
  webkit_web_context_register_uri_scheme(wctx.get(), "orvik", serve_scheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(sm, "orvik");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "orvik");
  return wctx;
}

// The page's calls arrive through the script-message handler "orvik", whose reply is the answer.
GRef<WebKitUserContentManager> GtkShell::content_manager() {
  GRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "orvik", nullptr);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::orvik",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->on_script_message(v, r);
                     return TRUE;
                   }),
                   this);
  if (trace_) add_start_trace(ucm.get());
  return ucm;
}

// The view on the page's background colour (no white flash before the first paint).
void GtkShell::make_view(WebKitWebContext* wctx, WebKitUserContentManager* ucm) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                       nullptr));
  mark("view_created");
  GdkRGBA bg = page_background(prefers_dark());
  webkit_web_view_set_background_color(view_, &bg);
  WebKitSettings* st = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(st, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
  webkit_settings_set_enable_javascript(st, TRUE);
  // Without a GPU, hardware acceleration means a software GL driver that compiles its shaders at
  // start and composites on the CPU anyway: twice the start's CPU for the same picture.
  if (!gpu_rendering_available()) webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Channels into the page: each message is one call of the page's channel entry.
void GtkShell::connect_channels() {
  bridge_.channels().set_default_sink([this](const std::string& id) -> ChannelSink {
    std::uint64_t gen = page_generation_;
    return [this, id, gen](const std::string& text) {
      if (page_generation_ != gen) return false;
      std::string js = fmt::format("window.__orvik_channel ? window.__orvik_channel(\"{}\", {}) : false", id, text);
      post([this, js = std::move(js), id] {
        struct Ctx {
          GtkShell* self;
          std::string id;
        };
        webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                            +[](GObject* src, GAsyncResult* res, gpointer data) {
                                              std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                                              GError* err = nullptr;
                                              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                                              bool delivered = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
                                              if (v) g_object_unref(v);
                                              if (err) g_error_free(err);
                                              if (!delivered) c->self->bridge_.channels().drop(c->id);
                                            },
                                            new Ctx{this, id});
      });
      return true;
    };
  });
}

// Only our own page is shown; links elsewhere go to the system's handler.
void GtkShell::guard_navigation() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkShell*>(self);
                     if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     WebKitURIRequest* req = webkit_navigation_action_get_request(a);
                     std::string uri = webkit_uri_request_get_uri(req);
                     if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         (uri.starts_with(std::string(kPageOrigin) + "/") || uri == kPageOrigin)) {
                       webkit_policy_decision_use(d);
                       return TRUE;
                     }
                     webkit_policy_decision_ignore(d);
                     bool link = webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                                 t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
                     if (link && openable_url(uri) && s->ctx_.capabilities.url_allowed(uri)) {
                       Runtime::get().spawn([s, uri] {
                         if (auto r = s->open_url(uri); !r) std::fprintf(stderr, "[opener] %s\n", r.error().c_str());
                       });
                     }
                     return TRUE;
                   }),
                   this);
}

// A new page drops every channel of the old one; a loaded page lets the first files go (and starts
// the smoke check); the page's title is the window's.
void GtkShell::follow_page_load() {
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     s->mark(ev == WEBKIT_LOAD_STARTED     ? "load_started"
                             : ev == WEBKIT_LOAD_COMMITTED ? "load_committed"
                             : ev == WEBKIT_LOAD_FINISHED  ? "load_finished"
                                                           : "load_redirected");
                     if (ev == WEBKIT_LOAD_STARTED) {
                       // A new page: every channel of the old one is gone.
                       ++s->page_generation_;
                       s->bridge_.channels().drop_all();
                     } else if (ev == WEBKIT_LOAD_FINISHED) {
                       s->page_loaded_ = true;
                       s->first_files_.drop_unclaimed();
                       if (s->smoke_ && !s->smoke_started_) {
                         s->smoke_started_ = true;
                         s->smoke_check();
                       }
                     }
                   }),
                   this);

  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(o));
                     gtk_window_set_title(s->window_, t && *t ? t : s->ctx_.config.product_name.c_str());
                   }),
                   this);
}

// Files dragged over and dropped on the view: the drag events with their paths for the page
// (the page's own drop events carry none), and the drop for the application.
void GtkShell::accept_drops() {
  g_signal_connect(view_, "drag-motion", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, int x, int y, guint time, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkShell*>(self);
                     if (!s->drag_inside_) {
                       s->drag_inside_ = true;
                       s->bridge_.emit("drag-enter", Json{{"paths", Json::array()}, {"position", position(x, y)}});
                     } else {
                       s->bridge_.emit("drag-over", Json{{"position", position(x, y)}});
                     }
                     (void)w;
                     gdk_drag_status(c, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (s->drag_inside_) {
                       s->drag_inside_ = false;
                       s->bridge_.emit("drag-leave", Json::object());
                     }
                   }),
                   this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, int, int, guint time, gpointer) -> gboolean {
                     gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, int x, int y, GtkSelectionData* data, guint, guint time, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     auto paths = uri_list_paths(data);
                     s->drag_inside_ = false;
                     gtk_drag_finish(c, !paths.empty(), FALSE, time);
                     if (paths.empty()) return;
                     s->bridge_.emit("drag-drop", Json{{"paths", paths}, {"position", position(x, y)}});
                     if (s->hooks_.file_drop) s->hooks_.file_drop(paths);
                   }),
                   this);
}

// Closing asks the application; focus clears the urgency hint; Ctrl+Q is an exit request.
void GtkShell::connect_window_events() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkShell*>(self);
                     if (s->hooks_.close_requested) s->hooks_.close_requested();
                     return TRUE;  // the shell never closes the window by itself
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkShell*>(self);
                     if ((ev->state & GDK_CONTROL_MASK) && (ev->keyval == GDK_KEY_q || ev->keyval == GDK_KEY_Q)) {
                       if (s->hooks_.exit_requested) s->hooks_.exit_requested();
                       else s->exit(0);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
}

}  // namespace orvik::shell::gtk
