#include "app/window_commands.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

namespace orvik::app {

using dispatch::Args;
using dispatch::CallContext;
using dispatch::CommandTable;

DockProgress dock_progress_of(bool running, std::optional<double> percent) {
  if (!running) return {shell::ProgressState::None, std::nullopt};
  if (!percent || !std::isfinite(*percent)) return {shell::ProgressState::Indeterminate, std::nullopt};
  double r = std::round(*percent);  // halves away from zero
  r = std::clamp(r, 0.0, 100.0);
  return {shell::ProgressState::Normal, static_cast<int>(r)};
}

namespace {

Result<Json> set_dock_progress(const Args& a, CallContext& ctx) {
  bool running = a.boolean("running");
  std::optional<double> percent;
  if (auto v = a.opt_value("percent")) {
    if (!v->is_number()) a.wrong("percent", json_type_error(*v, "f64"));
    percent = v->get<double>();
  }
  if (!ctx.shell || !ctx.shell->has_window(shell::kMainWindow)) return Json();
  // The answer is null whatever the taskbar says, so it does not wait for it: the update is
  // handed on in order here, on the main thread, and a refusal is only logged.
  auto p = dock_progress_of(running, percent);
  ctx.shell->set_progress(p.state, p.percent, [](Status s) {
    if (!s) std::fprintf(stderr, "[dock] could not set progress bar: %s\n", s.error().c_str());
  });
  return Json();
}

Result<Json> toggle_devtools(const Args&, CallContext& ctx) {
  if (ctx.shell) ctx.shell->toggle_devtools(ctx.window);
  return Json();
}

// The path as the file manager gets it, or the page's error text. Runs on the blocking pool.
Result<std::filesystem::path> revealable(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return fail(fmt::format("reveal:missing: {}", path));
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(fmt::format("reveal:missing: {}", path));
  return abs;
}

// The file check goes to the blocking pool; the file manager is then asked over the desktop's
// asynchronous call, which holds no thread while the desktop answers.
Task<Result<Json>> reveal_in_finder(Args a, CallContext ctx) {
  std::string path = a.str("path");
  auto check = [path] { return revealable(path); };
  auto abs = co_await on_blocking(std::move(check));
  if (!abs) co_return fail(abs.error());
  if (!ctx.shell) co_return fail("no desktop shell");
  auto shell = ctx.shell;
  auto start = [shell, p = std::move(*abs)](std::function<void(Status)> done) mutable {
    shell->reveal(std::move(p), std::move(done));
  };
  Status s = co_await on_callback<Status>(std::move(start));
  if (!s) co_return fail(s.error());
  co_return Json();
}

// A notification that cannot be shown is logged, never an error of the page.
Task<Result<Json>> notify_job_done(Args a, CallContext ctx) {
  std::string title = a.str("title");
  std::string body = a.str("body");
  if (!ctx.shell) co_return Json();
  auto shell = ctx.shell;
  auto start = [shell, title = std::move(title), body = std::move(body)](std::function<void(Status)> done) mutable {
    shell->notify(std::move(title), std::move(body), std::move(done));
  };
  Status s = co_await on_callback<Status>(std::move(start));
  if (!s) std::fprintf(stderr, "[notify] could not show notification: %s\n", s.error().c_str());
  if (shell->has_window(shell::kMainWindow)) {
    if (auto r = shell->request_attention(shell::Attention::Critical); !r)
      std::fprintf(stderr, "[notify] could not request user attention: %s\n", r.error().c_str());
  }
  co_return Json();
}

}  // namespace

void register_window_commands(CommandTable& t) {
  t.add_sync("set_dock_progress", set_dock_progress);
  t.add_task("toggle_devtools", [](Args a, CallContext ctx) -> Task<Result<Json>> { co_return toggle_devtools(a, ctx); });
  t.add_task("reveal_in_finder", reveal_in_finder);
  t.add_task("notify_job_done", notify_job_done);
}

}  // namespace orvik::app
