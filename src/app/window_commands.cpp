#include "app/window_commands.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

namespace orvik::app {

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
  auto p = dock_progress_of(running, percent);
  if (auto s = ctx.shell->set_progress(p.state, p.percent); !s)
    std::fprintf(stderr, "[dock] could not set progress bar: %s\n", s.error().c_str());
  return Json();
}

Result<Json> toggle_devtools(const Args&, CallContext& ctx) {
  if (ctx.shell) ctx.shell->toggle_devtools(ctx.window);
  return Json();
}

Result<Json> reveal_in_finder(const Args& a, CallContext& ctx) {
  std::string path = a.str("path");
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return fail(fmt::format("reveal:missing: {}", path));
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(fmt::format("reveal:missing: {}", path));
  if (!ctx.shell) return fail("no desktop shell");
  if (auto s = ctx.shell->reveal(abs); !s) return fail(s.error());
  return Json();
}

Result<Json> notify_job_done(const Args& a, CallContext& ctx) {
  std::string title = a.str("title");
  std::string body = a.str("body");
  if (!ctx.shell) return Json();
  if (auto s = ctx.shell->notify(title, body); !s)
    std::fprintf(stderr, "[notify] could not show notification: %s\n", s.error().c_str());
  if (ctx.shell->has_window(shell::kMainWindow)) {
    if (auto s = ctx.shell->request_attention(shell::Attention::Critical); !s)
      std::fprintf(stderr, "[notify] could not request user attention: %s\n", s.error().c_str());
  }
  return Json();
}

}  // namespace

void register_window_commands(CommandTable& t) {
  t.add_sync("set_dock_progress", set_dock_progress);
  t.add_task("toggle_devtools", [](Args a, CallContext ctx) -> Task<Result<Json>> { co_return toggle_devtools(a, ctx); });
  // The file check and the desktop calls (D-Bus, file manager, notification daemon) go to the
  // blocking pool.
  t.add_task("reveal_in_finder", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    auto reveal = [a = std::move(a), ctx]() mutable { return reveal_in_finder(a, ctx); };
    co_return co_await on_blocking(std::move(reveal));
  });
  t.add_task("notify_job_done", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    auto notify = [a = std::move(a), ctx]() mutable { return notify_job_done(a, ctx); };
    co_return co_await on_blocking(std::move(notify));
  });
}

}  // namespace orvik::app
