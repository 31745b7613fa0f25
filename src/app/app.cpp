#include "app/app.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <future>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "app/command_registry.hpp"
#include "app/headless_port.hpp"
#include "app/lifecycle.hpp"
#include "app/test_hook_commands.hpp"
#include "config/app_config.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "keychain/key_store.hpp"
#include "platform/folders.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_env.hpp"

namespace orvik::app {

namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

struct Options {
  bool headless = false;
  bool test_hooks = false;
  std::uint16_t port = 0;
  bool port_given = false;
};

void usage() {
  std::puts(
      "Usage: orvik [--headless [--port N] [--test-hooks]]\n"
      "  --headless     serve the page on 127.0.0.1 and print its address (also ORVIK_SHELL=headless)\n"
      "  --port N       the headless port (default: the last start's when it is free, else a free one)\n"
      "  --test-hooks   enable the /test/* endpoints of the headless interface (tests only)\n"
      "  --version      print the version");
}

struct ContextJob {
  shell::AssetProvider assets;
  std::optional<shell::AppContext> context;
  bool failed = false;
};

void* context_thread_body(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  set_thread_name("app-context");
  try {
    job->context.emplace(shell::build_app_context(job->assets));
  } catch (...) {
    log_current_exception();
    job->failed = true;
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it at once.
shell::AppContext build_context_on_thread() {
  ContextJob job{shell::embedded_assets(), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(t, nullptr);
  if (job.failed || !job.context) {
    std::fputs("orvik: the generated application context panicked while it was being created\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// The window back end beside the executable, opened: its handle, or null with the reason (empty
// when there is no back end to open).
struct WindowModule {
  void* handle = nullptr;
  std::string error;
};

WindowModule open_window_module() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto module = exe.parent_path() / "orvik-gtk.so";
  if (!std::filesystem::exists(module, ec)) return {};
  void* h = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return {nullptr, ::dlerror()};
  return {h, {}};
}

// Loading GTK and WebKitGTK is the longest single step before the window can be built, so it is
// begun on a thread of its own as soon as a window is wanted, while the rest of the start goes on.
std::optional<std::future<WindowModule>>& window_module_loading() {
  static std::optional<std::future<WindowModule>> loading;
  return loading;
}

// Loads the window back end beside the executable; null (with the reason on stderr) when it is
// not there or cannot open a display.
std::unique_ptr<shell::Shell> load_window_shell(const shell::AppContext& ctx, int& argc, char**& argv) {
  auto& loading = window_module_loading();
  WindowModule opened = loading ? loading->get() : open_window_module();
  loading.reset();
  void* h = opened.handle;
  if (!h) {
    if (!opened.error.empty()) std::fprintf(stderr, "orvik: the window back end could not be loaded: %s\n", opened.error.c_str());
    return nullptr;
  }
  using Make = shell::Shell* (*)(const shell::AppContext*, int*, char***);
  auto make = reinterpret_cast<Make>(::dlsym(h, "orvik_make_gtk_shell"));
  if (!make) {
    std::fprintf(stderr, "orvik: the window back end has no entry\n");
    return nullptr;
  }
  // The module stays loaded for the life of the process.
  return std::unique_ptr<shell::Shell>(make(&ctx, &argc, &argv));
}

}  // namespace

int run(int argc, char** argv, WindowShellFactory window_shell) {
  install_panic_hook();
  set_thread_name("main");
  std::error_code exe_ec;
  const std::filesystem::path exe_at_start = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  Options opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") {
      std::printf("Orvik %s\n", config::app_version().c_str());
      return 0;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--headless") {
      opt.headless = true;
    } else if (a == "--test-hooks") {
      opt.test_hooks = true;
    } else if (a == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      long p = std::strtol(args[++i].c_str(), &end, 10);
      if (!end || *end || p < 0 || p > 65535) {
        std::fprintf(stderr, "orvik: --port needs a number from 0 to 65535\n");
        return 2;
      }
      opt.port = static_cast<std::uint16_t>(p);
      opt.port_given = true;
    }
  }
  const char* forced = std::getenv("ORVIK_SHELL");
  if (forced && std::strcmp(forced, "headless") == 0) opt.headless = true;
  const bool want_window = !opt.headless && ((forced && std::strcmp(forced, "gtk") == 0) || std::getenv("DISPLAY") ||
                                             std::getenv("WAYLAND_DISPLAY"));
  // Before any thread starts, as it changes the environment.
  std::vector<std::string> window_env = want_window ? shell::prepare_software_window_env() : std::vector<std::string>{};
  if (want_window && !window_shell) window_module_loading() = std::async(std::launch::async, open_window_module);

  try {
    shell::AppContext ctx = build_context_on_thread();
    ctx.window_env_set = std::move(window_env);

    // Single instance first: a second start hands over and ends.
    char cwd_buf[PATH_MAX];
    std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
    auto guard = shell::SingleInstance::acquire(ctx.config.identifier, args, cwd);
    if (!guard) {
      std::fprintf(stderr, "orvik: %s\n", guard.error().c_str());
      return 1;
    }
    if (!*guard) return 0;
    // What an older version or another program left readable to others is made private again.
    (void)Runtime::get().post_blocking([] {
      platform::tighten_app_data();
      keychain::seal_plain_keys_at_start();
    });

    register_app_states();
    if (opt.test_hooks) enable_test_hook_commands();
    const dispatch::CommandTable& table = commands();

    std::unique_ptr<shell::Shell> sh;
    if (!window_shell) window_shell = load_window_shell;
    if (want_window) sh = window_shell(ctx, argc, argv);
    if (!sh) {
      shell::HeadlessOptions headless;
      headless.port = opt.port;
      headless.test_hooks = opt.test_hooks;
      // Without --port the page keeps its address from one start to the next when it can.
      if (!opt.port_given) {
        headless.preferred_port = remembered_headless_port();
        headless.listening = [](std::uint16_t port) {
          (void)Runtime::get().post_blocking([port] {
            if (auto st = remember_headless_port(port); !st) std::fprintf(stderr, "[headless] port not kept: %s\n", st.error().c_str());
          });
        };
      }
      sh = shell::make_headless_shell(ctx, std::move(headless));
    }

    shell::Shell& s = *sh;
    (*guard)->listen([&s](std::vector<std::string> a, std::string c) {
      s.post([&s, a = std::move(a), c = std::move(c)] { on_second_instance(s, a, c); });
    });

    shell::Hooks hooks;
    hooks.commands = &table;
    hooks.setup = [&s] { return setup_app(s); };
    hooks.close_requested = [&s] { on_close_requested(s); };
    hooks.exit_requested = [&s] { on_exit_requested(s); };
    hooks.terminate_signal = [&s] { quit_now(s); };
    hooks.exiting = [&s](int code) { on_exit(s, code); };
    hooks.tray_item = [&s](std::string_view id) { on_tray_menu_event(s, id); };
    hooks.second_instance = [&s](std::vector<std::string> a, std::string c) { on_second_instance(s, a, c); };
    int code = s.run(std::move(hooks));

    (*guard)->release();
    std::fflush(nullptr);
    if (s.restart_requested()) {
      // Nothing of this process but its standard streams reaches the next one: a socket kept open
      // there (the page's server, the browser's kept-alive connections) would hang its clients.
      if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
      }
      // The installed path, not /proc/self/exe: after an update that names the replaced program.
      if (!exe_at_start.empty()) ::execv(exe_at_start.c_str(), argv);
      ::execv("/proc/self/exe", argv);
      std::fprintf(stderr, "orvik: restart failed: %s\n", std::strerror(errno));
    }
    // Worker threads may still hold tasks: end without tearing down static objects under them.
    std::_Exit(code);
  } catch (...) {
    log_current_exception();
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

}  // namespace orvik::app
