#include "sidecar/oneshot.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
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

Result<Json> run_oneshot_with(const OneShot& run, Result<EngineCommand> cmd,
                              std::function<void(const PdfConvertProgress&)> on_progress) {
  if (!cmd) return fail(cmd.error());
  // One-shot runs never read their input.
  cmd->stdin_null = true;
  std::function<void(const std::string&)> on_stderr;
  if (on_progress) {
    on_stderr = [on_progress](const std::string& chunk) {
      for (const auto& p : collect_progress_lines(chunk)) on_progress(p);
    };
  }
  auto out = run_to_end(*cmd, on_stderr);
  if (!out) return fail(fmt::format("{} spawn failed: {}", run.subcommand, out.error()));
  return parse_oneshot_reply(run.subcommand, out->stdout_text);
}

Result<Json> run_oneshot(const OneShot& run) { return run_oneshot_with(run, oneshot_command(run), nullptr); }

Result<Json> run_oneshot_streaming(const OneShot& run, std::function<void(const PdfConvertProgress&)> on_progress) {
  return run_oneshot_with(run, oneshot_command(run), std::move(on_progress));
}

}  // namespace orvik::sidecar
