// The window back end, built as its own module (orvik-gtk.so) and loaded only when a window opens,
// so that every GTK and WebKitGTK call stays in this folder: the GtkShell's life and main loop, and
// the window's actions. Its other parts are in the files gtk_shell_impl.hpp names.
#include "shell/gtk/gtk_shell.hpp"

#include <cstring>

#include <fmt/format.h>
#include <glib-unix.h>

#include "common/panic.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace orvik::shell {
namespace gtk {

GtkShell::~GtkShell() {
  if (indicator_) g_object_unref(indicator_);
}

Status GtkShell::with_window(std::string_view label, std::function<void(GtkWindow*)> fn) {
  if (!has_window(label)) return fail(fmt::format("window {} not found", label));
  on_main([&] { fn(window_); });
  return {};
}

Status GtkShell::show_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Status GtkShell::hide_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Status GtkShell::unminimize_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

Status GtkShell::focus_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_window_present(w); });
}

bool GtkShell::window_visible(std::string_view label) const {
  if (!has_window(label)) return false;
  return const_cast<GtkShell*>(this)->on_main([this] { return gtk_widget_get_visible(GTK_WIDGET(window_)) != 0; });
}

Status GtkShell::request_attention(Attention, std::string_view label) {
  // Stays set until the window gets the focus (cleared in focus-in).
  return with_window(label, [](GtkWindow* w) { gtk_window_set_urgency_hint(w, TRUE); });
}

void GtkShell::toggle_devtools(std::string_view label) {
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

Status GtkShell::set_zoom(double factor, std::string_view label) {
  if (!has_window(label)) return fail(fmt::format("window {} not found", label));
  on_main([&] { webkit_web_view_set_zoom_level(view_, factor); });
  return {};
}

void GtkShell::exit(int code) {
  {
    std::lock_guard lk(exit_mu_);
    if (exit_code_) return;
    exit_code_ = code;
  }
  post([] { gtk_main_quit(); });
}

namespace {

gboolean on_unix_signal(gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->hooks_.exit_requested) s->hooks_.exit_requested();
  else s->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int GtkShell::run(Hooks hooks) {
  hooks_ = std::move(hooks);
  bridge_.set_commands(hooks_.commands);
  mark("run_entered");
  if (const config::WindowConfig* wc = ctx_.window(kMainWindow)) {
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

}  // namespace gtk

std::unique_ptr<Shell> make_gtk_shell(const AppContext& ctx, int& argc, char**& argv) {
  const double entered = gtk::epoch_ms();
  std::optional<gtk::SmokeOptions> smoke;
  std::optional<gtk::StartTrace> trace;
  bool hooks = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--test-hooks") == 0) hooks = true;
    if (std::strcmp(argv[i], "--smoke-report") == 0 && i + 1 < argc) smoke = gtk::SmokeOptions{argv[i + 1]};
    if (std::strcmp(argv[i], "--start-report") == 0 && i + 1 < argc) trace = gtk::StartTrace{argv[i + 1]};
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
  gtk::own_window_env() = ctx.window_env_set;
  g_set_prgname(ctx.config.identifier.c_str());
  g_set_application_name(ctx.config.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  gdk_set_program_class(ctx.config.identifier.c_str());
  if (trace) trace->marks["gtk_ready"] = gtk::epoch_ms();
  return std::make_unique<gtk::GtkShell>(ctx, std::move(smoke), std::move(trace));
}

}  // namespace orvik::shell

extern "C" __attribute__((visibility("default"))) orvik::shell::Shell* orvik_make_gtk_shell(
    const orvik::shell::AppContext* ctx, int* argc, char*** argv) {
  return orvik::shell::make_gtk_shell(*ctx, *argc, *argv).release();
}

