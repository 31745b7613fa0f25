// The window back end in one unit (about 1,200 lines): it is built as its own module,
// orvik-gtk.so, loaded only when a window opens, and keeps every GTK and WebKitGTK call in one place.
#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_env.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "common/base_dirs.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "platform/folders.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"

namespace orvik::shell {

namespace {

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

// The logo's sizes for the window (the context's 16x16 one among them) and for the tray's file.
constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr int kTrayIconSize = 64;

std::string error_text(GError* e) {
  std::string s = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

// Runs a std::function once on the main loop.
gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  catch_panic(*fn);
  return G_SOURCE_REMOVE;
}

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

void bus_replied(GObject* bus, GAsyncResult* res, gpointer data) {
  std::unique_ptr<BusCall> c(static_cast<BusCall*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
  std::string error = reply ? std::string() : error_text(err);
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
  GVariant* params = c->params();
  BusCall* raw = c.release();  // owned by the reply's callback from here on
  g_dbus_connection_call(bus.get(), raw->name, raw->object, raw->interface, raw->method, params, raw->reply_type,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, bus_replied, raw);
}

void bus_call(BusCall call) { g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_got, new BusCall(std::move(call))); }

// The variables the application set for this window only (AppContext::window_env_set).
std::vector<std::string>& own_window_env() {
  static std::vector<std::string> names;
  return names;
}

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

class GtkShell;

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

// The page's first files (the page and the script and style sheet it names), decoded on a worker
// while the web process starts, so that the main loop hands them over without decoding them when
// they are asked for. Each is served from here once; later requests decode afresh.
class FirstFiles {
 public:
  using Finish = std::function<void(AssetResponse)>;

  void start(const AssetProvider& assets, std::string csp, std::string page_path, std::function<void(std::function<void()>)> to_main) {
    {
      std::lock_guard lk(mu_);
      pending_.insert(page_path);
    }
    Runtime::get().spawn([this, assets, csp = std::move(csp), page_path, to_main = std::move(to_main)] {
      AssetResponse page = serve_asset(assets, csp, page_path);
      std::vector<std::string> linked = page.status == 200 ? linked_assets(page.body) : std::vector<std::string>{};
      {
        std::lock_guard lk(mu_);
        for (const auto& l : linked) pending_.insert(l);
      }
      deliver(page_path, std::move(page), to_main);
      for (const auto& l : linked) deliver(l, serve_asset(assets, csp, l), to_main);
    });
  }

  // On the main loop: true when the file is (or is being) decoded here; `finish` then runs on the
  // main loop with it, at once or when it is ready.
  bool take(const std::string& path, Finish finish) {
    std::optional<AssetResponse> r;
    {
      std::lock_guard lk(mu_);
      if (auto it = ready_.find(path); it != ready_.end()) {
        r = std::move(it->second);
        ready_.erase(it);
      } else if (pending_.contains(path)) {
        waiting_[path].push_back(std::move(finish));
        return true;
      } else {
        return false;
      }
    }
    finish(std::move(*r));
    return true;
  }

  // Once the page has loaded: what it did not ask for is not kept.
  void drop_unclaimed() {
    std::lock_guard lk(mu_);
    ready_.clear();
  }

 private:
  // The /assets/… addresses that the page's own tags name (src="…", href="…").
  static std::vector<std::string> linked_assets(std::string_view html) {
    std::vector<std::string> out;
    for (std::string_view attr : {"src=\"/assets/", "href=\"/assets/"}) {
      for (std::size_t at = html.find(attr); at != std::string_view::npos; at = html.find(attr, at + 1)) {
        std::size_t from = at + attr.size() - 8;  // the leading "/assets/"
        std::size_t end = html.find('"', from);
        if (end != std::string_view::npos) out.emplace_back(html.substr(from, end - from));
      }
    }
    return out;
  }

  void deliver(const std::string& path, AssetResponse r, const std::function<void(std::function<void()>)>& to_main) {
    to_main([this, path, r = std::move(r)]() mutable {
      std::vector<Finish> waiting;
      {
        std::lock_guard lk(mu_);
        pending_.erase(path);
        if (auto it = waiting_.find(path); it != waiting_.end()) {
          waiting = std::move(it->second);
          waiting_.erase(it);
        }
        if (waiting.empty()) ready_.emplace(path, std::move(r));
      }
      for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i](i + 1 == waiting.size() ? std::move(r) : r);
    });
  }

  std::mutex mu_;
  std::set<std::string> pending_;
  std::map<std::string, AssetResponse> ready_;
  std::map<std::string, std::vector<Finish>> waiting_;
};

struct SmokeOptions {
  std::string report_dir;
};

// Test aid (with --test-hooks only): `--start-report DIR` records when the window and the page
// reach each step of the start, in milliseconds since the epoch, with a screenshot at the page's
// first paint and once it has booted; then the report is written and the application ends.
struct StartTrace {
  std::string report_dir;
  Json marks = Json::object();
  bool painted = false;
  bool booted = false;
};

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Injected into the page only for the start report: the page's own paint timing and the end of
// its start-up sequence, each posted to the window as soon as it happens.
constexpr const char* kStartTraceScript = R"js((() => {
  const post = (mark, at) => window.webkit.messageHandlers.orvikStart.postMessage({ mark, at });
  new PerformanceObserver((list, obs) => {
    for (const e of list.getEntries())
      if (e.name === "first-contentful-paint") { post("page_first_paint", performance.timeOrigin + e.startTime); obs.disconnect(); }
  }).observe({ type: "paint", buffered: true });
  new MutationObserver((_, obs) => {
    if (document.documentElement && document.documentElement.dataset.boot === "done") {
      post("page_boot_done", performance.timeOrigin + performance.now());
      obs.disconnect();
    }
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-boot"] });
})();)js";

class GtkShell final : public Shell {
 public:
  GtkShell(const AppContext& ctx, std::optional<SmokeOptions> smoke, std::optional<StartTrace> trace)
      : ctx_(ctx), bridge_(*this, ctx), smoke_(std::move(smoke)), trace_(std::move(trace)) {
    main_id_ = std::this_thread::get_id();
  }

  ~GtkShell() override {
    if (indicator_) g_object_unref(indicator_);
  }

  std::string_view backend() const override { return "gtk"; }

  void post(std::function<void()> fn) override {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                               nullptr);
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    return run_on_main(*this, std::move(fn));
  }

  Channel channel(std::string_view id) override { return bridge_.channels().channel(id); }

  // ---- dialogs ----
  void message_dialog(MessageDialog d, std::function<void(MessageAnswer)> done) override {
    post([this, d = std::move(d), done = std::move(done)]() mutable {
      GtkMessageType type = d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                            : d.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                           : GTK_MESSAGE_INFO;
      GtkWidget* dlg = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                              GTK_BUTTONS_NONE, "%s", d.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
      if (d.buttons.empty()) d.buttons.push_back("OK");
      // Cancel-like second button first, as GTK lays buttons out from the left.
      for (std::size_t i = d.buttons.size(); i-- > 0;)
        gtk_dialog_add_button(GTK_DIALOG(dlg), d.buttons[i].c_str(), static_cast<int>(i));
      gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);
      struct Ctx {
        std::vector<std::string> buttons;
        std::function<void(MessageAnswer)> done;
      };
      auto* c = new Ctx{d.buttons, std::move(done)};
      g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* w, int response, gpointer data) {
                         std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                         MessageAnswer a;
                         if (response >= 0 && static_cast<std::size_t>(response) < c->buttons.size()) {
                           a.button = static_cast<std::size_t>(response);
                           a.label = c->buttons[*a.button];
                         }
                         gtk_widget_destroy(GTK_WIDGET(w));
                         Runtime::get().spawn([done = std::move(c->done), a] { done(a); });
                       }),
                       c);
      gtk_widget_show_all(dlg);
    });
  }

  static void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& e : f.extensions) {
        std::string pat = "*." + e;
        gtk_file_filter_add_pattern(ff, pat.c_str());
        // Upper-case names too: file systems here are case-sensitive.
        std::string up = pat;
        for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (up != pat) gtk_file_filter_add_pattern(ff, up.c_str());
      }
      gtk_file_chooser_add_filter(chooser, ff);
    }
  }

  void file_dialog(bool save, std::string title, std::vector<FileFilter> filters, bool multiple, bool directory,
                   std::optional<std::string> default_path, std::function<void(std::vector<std::string>)> done) {
    post([=, this, done = std::move(done)]() mutable {
      GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* n = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window_, action,
                                                            nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(n);
      gtk_file_chooser_set_select_multiple(chooser, multiple);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      add_filters(chooser, filters);
      if (default_path) {
        std::filesystem::path p(*default_path);
        if (save) {
          if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
          gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        }
      }
      auto* c = new std::function<void(std::vector<std::string>)>(std::move(done));
      g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         std::unique_ptr<std::function<void(std::vector<std::string>)>> c(
                             static_cast<std::function<void(std::vector<std::string>)>*>(data));
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                           for (GSList* l = files; l; l = l->next) {
                             paths.emplace_back(static_cast<char*>(l->data));
                             g_free(l->data);
                           }
                           g_slist_free(files);
                         }
                         g_object_unref(d);
                         Runtime::get().spawn([done = std::move(*c), paths] { done(paths); });
                       }),
                       c);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
    });
  }

  void open_dialog(OpenDialog d, std::function<void(OpenAnswer)> done) override {
    file_dialog(false, d.title, d.filters, d.multiple, d.directory, d.default_path,
                [done = std::move(done)](std::vector<std::string> p) {
                  done(p.empty() ? OpenAnswer() : OpenAnswer(std::move(p)));
                });
  }
  void save_dialog(SaveDialog d, std::function<void(SaveAnswer)> done) override {
    file_dialog(true, d.title, d.filters, false, false, d.default_path,
                [done = std::move(done)](std::vector<std::string> p) {
                  done(p.empty() ? SaveAnswer() : SaveAnswer(p.front()));
                });
  }

  // ---- window ----
  bool has_window(std::string_view label) const override { return label == kMainWindow && window_; }
  Status with_window(std::string_view label, std::function<void(GtkWindow*)> fn) {
    if (!has_window(label)) return fail(fmt::format("window {} not found", label));
    on_main([&] { fn(window_); });
    return {};
  }
  Status show_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status hide_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Status unminimize_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status focus_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_present(w); });
  }
  bool window_visible(std::string_view label) const override {
    if (!has_window(label)) return false;
    return const_cast<GtkShell*>(this)->on_main([this] { return gtk_widget_get_visible(GTK_WIDGET(window_)) != 0; });
  }

  Status request_attention(Attention, std::string_view label) override {
    // Stays set until the window gets the focus (cleared in focus-in).
    return with_window(label, [](GtkWindow* w) { gtk_window_set_urgency_hint(w, TRUE); });
  }

  // Taskbar progress goes out as a launcher-entry signal on the session bus. The bus is got
  // asynchronously once and kept; updates made meanwhile wait in order and go out when it comes.
  void set_progress(ProgressState state, std::optional<int> percent, std::function<void(Status)> done) override {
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

  struct LauncherUpdate {
    double value;
    bool visible;
    std::function<void(Status)> done;
  };

  static void launcher_bus_got(GObject*, GAsyncResult* res, gpointer data) {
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
  void send_launcher_updates() {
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

  void notify(std::string title, std::string body, std::function<void(Status)> done) override {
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

  void reveal(std::filesystem::path path, std::function<void(Status)> done) override {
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

  Status open_url(std::string_view url) override {
    if (!openable_url(url)) return fail(fmt::format("Not allowed to open url {}", url));
    std::string u(url);
    GError* err = nullptr;
    LaunchContext launch;
    if (!g_app_info_launch_default_for_uri(u.c_str(), launch.ctx, &err)) return fail(error_text(err));
    return {};
  }

  void toggle_devtools(std::string_view label) override {
    if (!has_window(label)) return;
    on_main([this] {
      WebKitWebInspector* ins = webkit_web_view_get_inspector(view_);
      if (devtools_open_) {
        webkit_web_inspector_close(ins);
        devtools_open_ = false;
      } else {
        webkit_web_inspector_show(ins);
        devtools_open_ = true;
      }
    });
  }

  Status set_zoom(double factor, std::string_view label) override {
    if (!has_window(label)) return fail(fmt::format("window {} not found", label));
    on_main([&] { webkit_web_view_set_zoom_level(view_, factor); });
    return {};
  }

  Status create_tray(std::string tooltip, std::vector<TrayItem> items) override {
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
  bool tray_present() const override { return indicator_ && tray_host_; }

  void exit(int code) override {
    {
      std::lock_guard lk(exit_mu_);
      if (exit_code_) return;
      exit_code_ = code;
    }
    post([] { gtk_main_quit(); });
  }

  int run(Hooks hooks) override;

  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void smoke_check();
  void snapshot_and_exit(Json report);
  void mark(const char* name) {
    if (trace_ && !trace_->marks.contains(name)) trace_->marks[name] = epoch_ms();
  }
  void on_start_message(JSCValue* value);
  void trace_snapshot(std::string name, std::function<void()> then);
  void finish_trace();

  const AppContext& ctx_;
  Bridge bridge_;
  Hooks hooks_;
  std::optional<SmokeOptions> smoke_;
  std::optional<StartTrace> trace_;
  FirstFiles first_files_;
  std::thread::id main_id_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Main loop only: the session bus for taskbar progress, and the updates waiting for it.
  GRef<GDBusConnection> launcher_bus_;
  bool launcher_bus_pending_ = false;
  std::vector<LauncherUpdate> launcher_updates_;
  AppIndicator* indicator_ = nullptr;
  std::atomic<bool> tray_host_{false};
  bool devtools_open_ = false;
  bool page_loaded_ = false;
  bool smoke_started_ = false;
  std::mutex exit_mu_;
  std::optional<int> exit_code_;
  std::atomic<std::uint64_t> page_generation_{0};
  std::vector<std::string> drag_paths_;
  bool drag_inside_ = false;

 private:
  // The logo at `size` pixels: the context's own 16x16 one, or drawn at that size.
  GdkPixbuf* icon_pixbuf(int size) const {
    const Icon drawn = size == ctx_.default_icon.width ? Icon{} : draw_icon(size);
    const Icon& ic = drawn.rgba.empty() ? ctx_.default_icon : drawn;
    GBytes* bytes = g_bytes_new(ic.rgba.data(), ic.rgba.size());
    GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ic.width, ic.height, ic.width * 4);
    g_bytes_unref(bytes);
    return p;
  }

  // Writes the tray icon into the private runtime folder's `icons` folder; answers that folder.
  Result<std::filesystem::path> write_tray_icon() const {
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

  static bool watcher_present() {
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

  void build_window();
};

// ---- the private scheme ----

void finish_scheme(WebKitURISchemeRequest* request, AssetResponse a);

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

void GtkShell::build_window() {
  const WindowConfig* wc = ctx_.window(kMainWindow);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, wc->title.c_str());
  gtk_window_set_default_size(window_, wc->width, wc->height);
  gtk_window_set_position(window_, wc->center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(window_, wc->resizable);
  gtk_window_set_decorated(window_, wc->decorations);
  if (wc->min_width > 0 || wc->min_height > 0) {
    GdkGeometry g{};
    g.min_width = wc->min_width;
    g.min_height = wc->min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // Every size a window manager, task switcher or dock picks from; the 16x16 one is the context's.
  GList* icons = nullptr;
  for (int size : kWindowIconSizes) icons = g_list_append(icons, icon_pixbuf(size));
  gtk_window_set_icon_list(window_, icons);
  g_list_free_full(icons, g_object_unref);

  // Website data kept under the app data folder, so the page's local storage survives restarts.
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

  GRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "orvik", nullptr);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::orvik",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->on_script_message(v, r);
                     return TRUE;
                   }),
                   this);

  if (trace_) {
    webkit_user_content_manager_register_script_message_handler(ucm.get(), "orvikStart");
    g_signal_connect(ucm.get(), "script-message-received::orvikStart",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                       static_cast<GtkShell*>(self)->on_start_message(webkit_javascript_result_get_js_value(r));
                     }),
                     this);
    WebKitUserScript* us = webkit_user_script_new(kStartTraceScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), us);
    webkit_user_script_unref(us);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx.get(), "user-content-manager", ucm.get(),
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

  // Channels into the page: each message is one call of the page's channel entry.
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

  // Only our own page is shown; links elsewhere go to the system's handler.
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

  if (wc->drag_drop) {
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

void GtkShell::on_start_message(JSCValue* value) {
  GString_ text(jsc_value_to_json(value, 0));
  Json msg = text ? parse_lenient(text.get()).value_or(Json()) : Json();
  if (!trace_ || !msg.is_object() || !msg.value("mark", Json()).is_string() || !msg.value("at", Json()).is_number()) return;
  std::string name = msg["mark"].get<std::string>();
  if (trace_->marks.contains(name)) return;
  trace_->marks[name] = msg["at"].get<double>();
  trace_->marks[name + "_seen"] = epoch_ms();
  if (name == "page_first_paint") {
    trace_snapshot("first-paint", [this] {
      trace_->painted = true;
      if (trace_->booted) trace_snapshot("booted", [this] { finish_trace(); });
    });
  } else if (name == "page_boot_done") {
    trace_->booted = true;
    if (trace_->painted) trace_snapshot("booted", [this] { finish_trace(); });
  }
}

// A screenshot of the page as it is now, DIR/NAME.png; `then` runs on the main loop afterwards.
void GtkShell::trace_snapshot(std::string name, std::function<void()> then) {
  struct Ctx {
    GtkShell* self;
    std::string name;
    std::function<void()> then;
  };
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               +[](GObject* src, GAsyncResult* res, gpointer data) {
                                 std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                                 GError* err = nullptr;
                                 cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                                 auto path = std::filesystem::path(c->self->trace_->report_dir) / (c->name + ".png");
                                 if (surf) {
                                   cairo_surface_write_to_png(surf, path.c_str());
                                   cairo_surface_destroy(surf);
                                 } else {
                                   c->self->trace_->marks[c->name + "_screenshot_error"] = error_text(err);
                                 }
                                 c->then();
                               },
                               new Ctx{this, std::move(name), std::move(then)});
}

void GtkShell::finish_trace() {
  std::string t = to_indented(trace_->marks);
  auto path = std::filesystem::path(trace_->report_dir) / "report.json";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
  }
  exit(0);
}

gboolean on_unix_signal(gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->hooks_.exit_requested) s->hooks_.exit_requested();
  else s->exit(0);
  return G_SOURCE_CONTINUE;
}

int GtkShell::run(Hooks hooks) {
  hooks_ = std::move(hooks);
  bridge_.set_commands(hooks_.commands);
  mark("run_entered");
  if (const WindowConfig* wc = ctx_.window(kMainWindow)) {
    first_files_.start(ctx_.assets, ctx_.config.csp, "/" + wc->url, [this](std::function<void()> fn) { post(std::move(fn)); });
  }
  build_window();
  g_unix_signal_add(SIGTERM, on_unix_signal, this);
  g_unix_signal_add(SIGINT, on_unix_signal, this);
  g_unix_signal_add(SIGHUP, on_unix_signal, this);
  if (hooks_.setup) {
    auto s = hooks_.setup();
    if (!s) {
      try {
        panic(fmt::format("error while running the setup hook: {}", s.error()));
      } catch (...) {
        log_current_exception();
      }
      return 101;
    }
  }
  mark("setup_done");
  gtk_main();
  int code;
  {
    std::lock_guard lk(exit_mu_);
    code = exit_code_.value_or(0);
  }
  if (hooks_.exiting) catch_panic([&] { hooks_.exiting(code); });
  return code;
}

// Test aid (with --test-hooks only): once the page is loaded and its bridge answered, writes the
// window's size and title, the page's state and a screenshot, then exits.
void GtkShell::snapshot_and_exit(Json report) {
  std::error_code ec;
  std::filesystem::create_directories(smoke_->report_dir, ec);
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               +[](GObject* src, GAsyncResult* res, gpointer data) {
                                 std::unique_ptr<std::pair<GtkShell*, Json>> p(static_cast<std::pair<GtkShell*, Json>*>(data));
                                 GError* err = nullptr;
                                 cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                                 std::filesystem::path dir = p->first->smoke_->report_dir;
                                 if (surf) {
                                   cairo_surface_write_to_png(surf, (dir / "gtk-smoke.png").c_str());
                                   p->second["screenshot"] = (dir / "gtk-smoke.png").string();
                                   cairo_surface_destroy(surf);
                                 } else {
                                   p->second["screenshot_error"] = error_text(err);
                                 }
                                 std::string t = to_indented(p->second);
                                 if (FILE* f = std::fopen((dir / "report.json").c_str(), "w")) {
                                   std::fwrite(t.data(), 1, t.size(), f);
                                   std::fclose(f);
                                 }
                                 p->first->exit(0);
                               },
                               new std::pair<GtkShell*, Json>(this, std::move(report)));
}

void GtkShell::smoke_check() {
  struct Ctx {
    GtkShell* self;
    int tries = 0;
    bool pending = false;
    bool done = false;
  };
  // Lives until the process ends: the timer and a late answer may both still look at it.
  // The probe touches local storage only once the page reports its bridge ready, so the polls
  // before that cannot mark a fresh profile as already seen.
  auto* c = new Ctx{this};
  g_timeout_add(100, +[](gpointer data) -> gboolean {
    auto* c = static_cast<Ctx*>(data);
    if (c->done) return G_SOURCE_REMOVE;
    if (c->pending) return G_SOURCE_CONTINUE;
    c->pending = true;
    const char* js =
        "JSON.stringify({bridge: document.documentElement.dataset.bridge || null,"
        " status: (document.getElementById('bridge-status')||{}).textContent || null,"
        " title: document.title, url: location.href, secure: window.isSecureContext,"
        " storage: (()=>{try{if(!document.documentElement.dataset.bridge)return null;const v=localStorage.getItem('orvik.smoke');localStorage.setItem('orvik.smoke','kept');return v;}catch(e){return 'error: '+e}})()})";
    webkit_web_view_evaluate_javascript(c->self->view_, js, -1, nullptr, nullptr, nullptr, +[](GObject* src, GAsyncResult* res, gpointer data) {
      auto* c = static_cast<Ctx*>(data);
      c->pending = false;
      GtkShell* s = c->self;
      GError* err = nullptr;
      JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
      Json page = v ? parse_lenient(GString_(jsc_value_to_string(v)).get()).value_or(Json()) : Json();
      if (v) g_object_unref(v);
      if (err) g_error_free(err);
      bool ready = page.is_object() && page.value("bridge", Json()).is_string();
      if (c->done || (!ready && ++c->tries < 100)) return;
      c->done = true;
      int w = 0, h = 0;
      gtk_window_get_size(s->window_, &w, &h);
      Json icon_sizes = Json::array();
      GList* icons = gtk_window_get_icon_list(s->window_);
      for (GList* i = icons; i; i = i->next) icon_sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
      g_list_free(icons);
      Json report = {{"width", w}, {"height", h}, {"title", gtk_window_get_title(s->window_)}, {"page", page},
                     {"tray_present", s->tray_present()}, {"icon_sizes", icon_sizes}};
      // The taskbar is told over the session bus; the report says whether the update went out.
      s->set_progress(ProgressState::Normal, 40, [s, report](Status sent) mutable {
        report["progress"] = sent ? std::string("sent") : sent.error();
        s->snapshot_and_exit(std::move(report));
      });
    }, c);
    return G_SOURCE_CONTINUE;
  }, c);
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(const AppContext& ctx, int& argc, char**& argv) {
  const double entered = epoch_ms();
  std::optional<SmokeOptions> smoke;
  std::optional<StartTrace> trace;
  bool hooks = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--test-hooks") == 0) hooks = true;
    if (std::strcmp(argv[i], "--smoke-report") == 0 && i + 1 < argc) smoke = SmokeOptions{argv[i + 1]};
    if (std::strcmp(argv[i], "--start-report") == 0 && i + 1 < argc) trace = StartTrace{argv[i + 1]};
  }
  if (!hooks) {
    smoke.reset();
    trace.reset();
  }
  if (trace) {
    std::error_code ec;
    std::filesystem::create_directories(trace->report_dir, ec);
    trace->marks["module_entered"] = entered;
  }
  // The window's application id (Wayland) and class (X11) name the desktop entry
  // com.orvik.desktop.desktop, so the desktop shows the entry's name and icon for the window.
  // gtk_init sets the class from the program name, capitalised: it is set again after it.
  own_window_env() = ctx.window_env_set;
  g_set_prgname(ctx.config.identifier.c_str());
  g_set_application_name(ctx.config.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  gdk_set_program_class(ctx.config.identifier.c_str());
  if (trace) trace->marks["gtk_ready"] = epoch_ms();
  return std::make_unique<GtkShell>(ctx, std::move(smoke), std::move(trace));
}

}  // namespace orvik::shell

extern "C" __attribute__((visibility("default"))) orvik::shell::Shell* orvik_make_gtk_shell(
    const orvik::shell::AppContext* ctx, int* argc, char*** argv) {
  return orvik::shell::make_gtk_shell(*ctx, *argc, *argv).release();
}
