#include "editing/proof_commands.hpp"

#include "dispatch/dispatcher.hpp"
#include "common/async.hpp"
#include "editing/oneshot_commands.hpp"
#include "platform/folders.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::editing {

using dispatch::Args;
using dispatch::CallContext;

namespace {

using Progress = std::function<void(const sidecar::PdfConvertProgress&)>;

// Checks and stages on the blocking pool, then awaits the engine run. While it runs, the page's
// run id (`runId`, optional) cancels it through `cancel_oneshot_run`.
template <class Prepare>
Task<Result<Json>> run_prepared(Prepare prepare, std::string run_id, Progress on_progress = nullptr) {
  Result<PreparedRun> prepared = co_await on_blocking(std::move(prepare));
  if (!prepared) co_return fail(prepared.error());
  sidecar::OneShotCancel cancel(std::move(run_id));
  sidecar::OneShotOptions options;
  options.time_limit = prepared->time_limit;
  options.cancel = cancel.token();
  options.on_progress = std::move(on_progress);
  auto run = sidecar::run_oneshot_async(prepared->run, std::move(options));
  co_return co_await std::move(run);  // the staged input lives in `prepared` until the run ends
}

std::string run_id(const Args& a) { return a.opt_str("runId").value_or(""); }

}  // namespace

void register_proof_commands(dispatch::CommandTable& t) {
  t.add_task("get_source_preview", [](Args a, CallContext) -> Task<Result<Json>> {
    auto prepare = [root = a.str("root")] { return prepare_source_preview(root); };
    co_return co_await run_prepared(std::move(prepare), run_id(a));
  });
  t.add_task("edit_source", [](Args a, CallContext) -> Task<Result<Json>> {
    auto prepare = [id = a.str("epubId"), root = a.str("root"), ops = a.str("opsJson")] {
      return prepare_edit_source(id, root, ops);
    };
    co_return co_await run_prepared(std::move(prepare), run_id(a));
  });
  t.add_task("proof_dismiss_flags", [](Args a, CallContext) -> Task<Result<Json>> {
    auto prepare = [id = a.str("epubId"), root = a.str("root"), payload = a.str("payloadJson")] {
      return prepare_dismiss_flags(id, root, payload);
    };
    co_return co_await run_prepared(std::move(prepare), run_id(a));
  });
  t.add_task("export_source", [](Args a, CallContext) -> Task<Result<Json>> {
    auto prepare = [root = a.str("root"), out = a.str("outPath")] { return prepare_export_source(root, out); };
    co_return co_await run_prepared(std::move(prepare), run_id(a));
  });
  t.add_task("structure_pass", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    std::string epub_id = a.str("epubId"), root = a.str("root"), model = a.str("model");
    (void)a.value("chapterIds");  // required, null meaning every chapter
    auto chapter_ids = a.opt_str_list("chapterIds");
    std::string channel_id = a.str("channel");
    if (!shell::valid_channel_id(channel_id)) a.wrong("channel", "invalid channel id");
    shell::Channel channel = ctx.shell ? ctx.shell->channel(channel_id) : nullptr;
    Progress forward = [channel](const sidecar::PdfConvertProgress& p) {
      if (channel) (void)channel->send(p.to_json());  // a failed send is ignored: the pass goes on
    };
    auto prepare = [epub_id, root, model, chapter_ids] {
      return prepare_structure_pass(epub_id, root, model, chapter_ids);
    };
    co_return co_await run_prepared(std::move(prepare), run_id(a), std::move(forward));
  });
  t.add_task("get_chapter_detection", [](Args a, CallContext) -> Task<Result<Json>> {
    auto prepare = [path = a.str("epubPath"), model = a.str("model")] { return prepare_chapter_detection(path, model); };
    co_return co_await run_prepared(std::move(prepare), run_id(a));
  });
  t.add_task("resplit_book", [](Args a, CallContext) -> Task<Result<Json>> {
    auto prepare = [root = a.str("root"), boundaries = a.str("boundariesJson")] {
      return prepare_resplit(root, boundaries);
    };
    co_return co_await run_prepared(std::move(prepare), run_id(a));
  });
  // The save dialog of "Save as EPUB": one "EPUB" filter, the Downloads folder joined with the
  // page's file name as the default; the chosen path, or null on cancel.
  t.add_task("choose_epub_destination", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    std::string name = a.str("fileName");
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) a.wrong("fileName", "not a file name");
    if (!ctx.shell) co_return fail("no window to show the save dialog in");
    shell::SaveDialog dialog;
    dialog.filters = {shell::FileFilter{"EPUB", {"epub"}}};
    auto downloads = platform::downloads_dir();
    dialog.default_path = downloads ? (*downloads / name).string() : name;
    shell::Shell* sh = ctx.shell;
    auto ask = [sh, dialog](std::function<void(shell::SaveAnswer)> done) { sh->save_dialog(dialog, std::move(done)); };
    shell::SaveAnswer chosen = co_await on_callback<shell::SaveAnswer>(std::move(ask));
    if (!chosen) co_return Json(nullptr);
    co_return Json(*chosen);
  });
  // Cancels a one-shot run the page started with this run id; false when none runs under it.
  t.add_sync("cancel_oneshot_run", [](const Args& a, CallContext&) -> Result<Json> {
    return Json(sidecar::cancel_oneshot(a.str("runId")));
  });
}

}  // namespace orvik::editing
