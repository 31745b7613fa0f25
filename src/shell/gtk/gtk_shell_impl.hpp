#pragma once
// Inside the window back end: the GtkShell, whose parts live in the files named for them:
// gtk_shell.cpp (its life, the main loop, the window's actions), dialogs.cpp, desktop.cpp
// (taskbar progress, notifications, reveals, links), tray.cpp (the logo and the tray), window.cpp
// (the window and its web view, the private scheme, the page's calls and drops) and test_aids.cpp
// (the smoke and start reports, with --test-hooks only).
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/gtk/first_files.hpp"
#include "shell/gtk/glib_support.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace orvik::shell::gtk {

// The logo's sizes for the window (the context's 16x16 one among them) and for the tray's file.
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
inline constexpr int kTrayIconSize = 64;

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

double epoch_ms();

class GtkShell final : public Shell {
 public:
  GtkShell(const AppContext& ctx, std::optional<SmokeOptions> smoke, std::optional<StartTrace> trace)
      : ctx_(ctx), bridge_(*this, ctx), smoke_(std::move(smoke)), trace_(std::move(trace)) {
    main_id_ = std::this_thread::get_id();
  }
  ~GtkShell() override;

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

  // dialogs.cpp
  void message_dialog(MessageDialog d, std::function<void(MessageAnswer)> done) override;
  void open_dialog(OpenDialog d, std::function<void(OpenAnswer)> done) override;
  void save_dialog(SaveDialog d, std::function<void(SaveAnswer)> done) override;

  // gtk_shell.cpp
  bool has_window(std::string_view label) const override { return label == kMainWindow && window_; }
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  bool window_visible(std::string_view label) const override;
  Status request_attention(Attention kind, std::string_view label) override;
  void toggle_devtools(std::string_view label) override;
  Status set_zoom(double factor, std::string_view label) override;
  void exit(int code) override;
  int run(Hooks hooks) override;

  // desktop.cpp
  void set_progress(ProgressState state, std::optional<int> percent, std::function<void(Status)> done) override;
  void notify(std::string title, std::string body, std::function<void(Status)> done) override;
  void reveal(std::filesystem::path path, std::function<void(Status)> done) override;
  Status open_url(std::string_view url) override;

  // tray.cpp
  Status create_tray(std::string tooltip, std::vector<TrayItem> items) override;
  bool tray_present() const override { return indicator_ && tray_host_; }

  // window.cpp
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);

  // test_aids.cpp
  void smoke_check();
  void snapshot_and_exit(Json report);
  void mark(const char* name) {
    if (trace_ && !trace_->marks.contains(name)) trace_->marks[name] = epoch_ms();
  }
  void on_start_message(JSCValue* value);
  void trace_snapshot(std::string name, std::function<void()> then);
  void finish_trace();

  struct LauncherUpdate {
    double value;
    bool visible;
    std::function<void(Status)> done;
  };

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
  // dialogs.cpp
  static void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters);
  void file_dialog(bool save, std::string title, std::vector<FileFilter> filters, bool multiple, bool directory,
                   std::optional<std::string> default_path, std::function<void(std::vector<std::string>)> done);
  // gtk_shell.cpp
  Status with_window(std::string_view label, std::function<void(GtkWindow*)> fn);
  // desktop.cpp
  static void launcher_bus_got(GObject*, GAsyncResult* res, gpointer data);
  void send_launcher_updates();
  // tray.cpp
  GdkPixbuf* icon_pixbuf(int size) const;
  Result<std::filesystem::path> write_tray_icon() const;
  static bool watcher_present();
  // window.cpp: the window and its view, built in these steps.
  void build_window();
  void frame_window(const config::WindowConfig& wc);
  GRef<WebKitWebContext> web_context();
  GRef<WebKitUserContentManager> content_manager();
  void make_view(WebKitWebContext* wctx, WebKitUserContentManager* ucm);
  void connect_channels();
  void guard_navigation();
  void follow_page_load();
  void accept_drops();
  void connect_window_events();
  // test_aids.cpp: the start report's handler and script in the page.
  void add_start_trace(WebKitUserContentManager* ucm);
};

}  // namespace orvik::shell::gtk
