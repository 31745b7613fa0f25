#include "sidecar/oneshot.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "sidecar/async_process.hpp"
#include "sidecar/engine.hpp"

namespace orvik::sidecar {

Result<Json> parse_oneshot_reply(std::string_view subcommand, std::string_view stdout_text) {
  std::string decoded = utf8_lossy(stdout_text);
  auto j = parse_strict(trim_unicode(decoded));
  if (!j) return fail(fmt::format("{} returned invalid JSON: {}", subcommand, j.error()));
  return std::move(*j);
}

Result<EngineCommand> oneshot_command(const OneShot& run) {
  auto cmd = sidecar_command();
  if (!cmd) return cmd;
  cmd->args.push_back(run.subcommand);
  for (const auto& a : run.args) cmd->args.push_back(a);
  if (run.with_keys) apply_key_env(*cmd);
  return cmd;
}

namespace {

// "60 minutes", "1 second".
std::string duration_words(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 60 && s % 60 == 0) return fmt::format("{} minute{}", s / 60, s == 60 ? "" : "s");
  return fmt::format("{} second{}", s, s == 1 ? "" : "s");
}

}  // namespace

std::chrono::milliseconds oneshot_time_limit(std::string_view subcommand) {
  using std::chrono::minutes;
  // Reading a book: a few minutes at most even for a very large one.
  if (subcommand == "assess" || subcommand == "count-edits") return minutes(10);
  // Conversions and model passes over a whole book.
  return minutes(60);
}

Task<Result<Json>> run_oneshot_async_with(OneShot run, Result<EngineCommand> cmd, OneShotOptions options) {
  if (!cmd) co_return fail(cmd.error());
  // One-shot runs never read their input.
  cmd->stdin_null = true;
  ChildLimits limits;
  const auto limits_time = options.time_limit.value_or(oneshot_time_limit(run.subcommand));
  limits.time_limit = limits_time;
  limits.cancel = options.cancel;
  if (options.on_progress) {
    limits.on_stderr_line = [on_progress = options.on_progress](const std::string& line) {
      for (const auto& p : collect_progress_lines(line)) on_progress(p);
    };
  }
  auto child = run_child_async(std::move(*cmd), std::move(limits));
  auto out = co_await std::move(child);
  if (!out) co_return fail(fmt::format("{} spawn failed: {}", run.subcommand, out.error()));
  if (out->end == ChildEnd::TimedOut) {
    co_return fail(fmt::format("{} did not finish within {} and was stopped", run.subcommand,
                               duration_words(limits_time)));
  }
  if (out->end == ChildEnd::Cancelled) co_return fail(fmt::format("{} was cancelled", run.subcommand));
  co_return parse_oneshot_reply(run.subcommand, out->stdout_text);
}

Task<Result<Json>> run_oneshot_async(OneShot run, OneShotOptions options) {
  auto cmd = oneshot_command(run);
  auto inner = run_oneshot_async_with(std::move(run), std::move(cmd), std::move(options));
  co_return co_await std::move(inner);
}

Task<Result<Json>> run_oneshot_async(OneShot run) {
  OneShotOptions options;
  auto inner = run_oneshot_async(std::move(run), std::move(options));
  co_return co_await std::move(inner);
}

}  // namespace orvik::sidecar
