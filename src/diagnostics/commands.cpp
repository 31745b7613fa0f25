// The bug report commands: the report is collected and rendered on the blocking pool; saving asks
// the shell's save dialog (waited for on the blocking pool) and writes the page's text there.
#include "diagnostics/commands.hpp"

#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "diagnostics/collect.hpp"
#include "diagnostics/documents.hpp"
#include "shell/shell.hpp"

namespace orvik::diagnostics {
namespace fs = std::filesystem;
using app::Args;
using app::CallContext;
using app::RunMode;

namespace {

// Runs fn on the blocking pool and waits for it; a job that dies answers its failure text.
template <class F>
auto on_blocking_pool(F fn) -> std::invoke_result_t<F> {
  auto fut = Runtime::get().blocking(std::move(fn));
  try {
    return fut.get();
  } catch (...) {
    return fail(log_current_exception());
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> build_bug_report(const std::optional<std::string>& job_id, Json app_state,
                                     const std::string& format) {
  auto report = collect_bug_report(job_id, std::move(app_state));
  if (!report) return fail(report.error());
  return format == "plaintext" ? render_bug_report_plaintext(*report) : render_bug_report_markdown(*report);
}

ReportFileType report_file_type(const std::string& format) {
  if (format == "plaintext") return {"Text", "txt"};
  return {"Markdown", "md"};
}

Result<fs::path> local_destination(const std::string& destination) {
  std::string path = destination;
  if (path.starts_with("file://")) {
    std::string rest = path.substr(7);
    if (!rest.starts_with("/")) return fail(fmt::format("{} is not a local file address", destination));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
        decoded.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
        i += 2;
      } else {
        decoded.push_back(rest[i]);
      }
    }
    path = decoded;
  }
  if (path.empty() || path.front() != '/') return fail(fmt::format("{} is not an absolute file path", destination));
  if (path.find('\0') != std::string::npos) return fail("the path holds a NUL character");
  fs::path p(path);
  if (!p.has_filename()) return fail(fmt::format("{} names a folder, not a file", destination));
  return p;
}

Status write_bug_report_file(const fs::path& path, const std::string& contents) {
  return write_text_atomic(path, contents, StoreWriteOptions{.mode = 0600, .dir_mode = 0700});
}

void register_diagnostics_commands(app::CommandTable& t) {
  t.add("get_bug_report", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto job_id = a.opt_str("jobId");
    Json app_state = a.value("appState");
    std::string format = a.str("format");
    auto text = on_blocking_pool([job_id, app_state, format]() mutable -> Result<std::string> {
      return build_bug_report(job_id, std::move(app_state), format);
    });
    if (!text) return fail(text.error());
    return Json(std::move(*text));
  });

  t.add("save_bug_report", RunMode::Task, [](const Args& a, CallContext& ctx) -> Result<Json> {
    std::string contents = a.str("contents");
    std::string format = a.str("format");
    if (!ctx.shell) return fail("no window to show the save dialog in");
    auto type = report_file_type(format);
    shell::SaveDialog dialog;
    dialog.filters = {shell::FileFilter{type.filter_name, {type.extension}}};
    dialog.default_path = "orvik-bug-report." + type.extension;
    shell::Shell* sh = ctx.shell;
    auto chosen = on_blocking_pool([sh, dialog]() -> Result<shell::SaveAnswer> { return sh->save_dialog(dialog).get(); });
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return Json(false);
    auto path = local_destination(**chosen);
    if (!path) return fail(fmt::format("that destination cannot be written to: {}", path.error()));
    auto written = on_blocking_pool([p = *path, contents]() -> Status { return write_bug_report_file(p, contents); });
    if (!written) return fail(fmt::format("could not write the bug report: {}", written.error()));
    return Json(true);
  });
}

}  // namespace orvik::diagnostics
