// The bug report commands: the report is collected and rendered on the blocking pool; saving asks
// the shell's save dialog (awaited, holding no thread) and writes the page's text there.
#include "diagnostics/commands.hpp"

#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "common/async.hpp"
#include "diagnostics/collect.hpp"
#include "diagnostics/documents.hpp"
#include "shell/shell.hpp"

namespace orvik::diagnostics {
namespace fs = std::filesystem;
using dispatch::Args;
using dispatch::CallContext;


// Any format other than "plaintext" gives Markdown, the same fallback as in report_file_type, so
// text and extension agree. The work is synchronous and reads files and the database, so callers
// keep it off the event loop.
Result<std::string> build_bug_report(const std::optional<std::string>& job_id, Json app_state,
                                     const std::string& format) {
  auto report = collect_bug_report(job_id, std::move(app_state));
  if (!report) return fail(report.error());
  return format == "plaintext" ? render_bug_report_plaintext(*report) : render_bug_report_markdown(*report);
}

// The extension has no dot; the caller's default file name supplies it.
ReportFileType report_file_type(const std::string& format) {
  if (format == "plaintext") return {"Text", "txt"};
  return {"Markdown", "md"};
}

// Judges the text of the path alone and does not ask the file system. A NUL is refused because
// system calls would end the path there, and "/tmp/" is refused because nothing follows the last
// slash.
Result<fs::path> local_destination(const std::string& destination) {
  if (destination.empty() || destination.front() != '/') {
    return fail(fmt::format("{} is not an absolute file path", destination));
  }
  if (destination.find('\0') != std::string::npos) return fail("the path holds a NUL character");
  fs::path p(destination);
  if (!p.has_filename()) return fail(fmt::format("{} names a folder, not a file", destination));
  return p;
}

// Mode 0600 lets only the owner read and write the report.
Status write_bug_report_file(const fs::path& path, const std::string& contents) {
  return write_text_atomic(path, contents, StoreWriteOptions{.mode = 0600, .dir_mode = 0700});
}

void register_diagnostics_commands(dispatch::CommandTable& t) {
  t.add_task("get_bug_report", [](Args a, CallContext) -> Task<Result<Json>> {
    auto job_id = a.opt_str("jobId");
    Json app_state = a.value("appState");
    std::string format = a.str("format");
    // The task owns copies of its arguments, as it runs on another thread. It is mutable so that
    // the settings can be moved on instead of copied again.
    auto build = [job_id, app_state = std::move(app_state), format]() mutable -> Result<std::string> {
      return build_bug_report(job_id, std::move(app_state), format);
    };
    auto text = co_await on_blocking(std::move(build));
    if (!text) co_return fail(text.error());
    co_return Json(std::move(*text));
  });

  // Answers true when the file was written and false when the user closed the dialog without
  // choosing; the rest are failures. The text comes from the page and is not collected again.
  t.add_task("save_bug_report", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    std::string contents = a.str("contents");
    std::string format = a.str("format");
    if (!ctx.shell) co_return fail("no window to show the save dialog in");
    auto type = report_file_type(format);
    shell::SaveDialog dialog;
    dialog.filters = {shell::FileFilter{type.filter_name, {type.extension}}};
    dialog.default_path = "orvik-bug-report." + type.extension;
    shell::Shell* sh = ctx.shell;
    // The dialog settings are captured by value, so the request does not depend on the local
    // variable. The coroutine resumes when `done` receives the answer.
    auto ask = [sh, dialog](std::function<void(shell::SaveAnswer)> done) { sh->save_dialog(dialog, std::move(done)); };
    shell::SaveAnswer chosen = co_await on_callback<shell::SaveAnswer>(std::move(ask));
    if (!chosen) co_return Json(false);
    auto path = local_destination(*chosen);
    if (!path) co_return fail(fmt::format("that destination cannot be written to: {}", path.error()));
    auto write = [p = *path, contents]() -> Status { return write_bug_report_file(p, contents); };
    auto written = co_await on_blocking(std::move(write));
    if (!written) co_return fail(fmt::format("could not write the bug report: {}", written.error()));
    co_return Json(true);
  });
}

}  // namespace orvik::diagnostics
