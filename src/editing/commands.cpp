#include "editing/commands.hpp"

#include "app/dispatcher.hpp"
#include "common/runtime.hpp"
#include "platform/folders.hpp"
#include "editing/oneshot_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::editing {

using app::Args;
using app::CallContext;
using app::RunMode;

namespace {

RunOptions options(const Args& a) { return RunOptions{a.opt_str("runId").value_or("")}; }

}  // namespace

// Every body waits for an engine run: all run as tasks, never on the main thread.
void register_editing_commands(app::CommandTable& t) {
  t.add("get_source_preview", RunMode::Task,
        [](const Args& a, CallContext&) { return get_source_preview(a.str("root"), options(a)); });
  t.add("edit_source", RunMode::Task, [](const Args& a, CallContext&) {
    return edit_source(a.str("epubId"), a.str("root"), a.str("opsJson"), options(a));
  });
  t.add("proof_dismiss_flags", RunMode::Task, [](const Args& a, CallContext&) {
    return proof_dismiss_flags(a.str("epubId"), a.str("root"), a.str("payloadJson"), options(a));
  });
  t.add("export_source", RunMode::Task,
        [](const Args& a, CallContext&) { return export_source(a.str("root"), a.str("outPath"), options(a)); });
  t.add("structure_pass", RunMode::Task, [](const Args& a, CallContext& ctx) -> Result<Json> {
    std::string epub_id = a.str("epubId"), root = a.str("root"), model = a.str("model");
    (void)a.value("chapterIds");  // required, null meaning every chapter
    auto chapter_ids = a.opt_str_list("chapterIds");
    std::string channel_id = a.str("channel");
    if (!shell::valid_channel_id(channel_id)) a.wrong("channel", "invalid channel id");
    shell::Channel channel = ctx.shell ? ctx.shell->channel(channel_id) : nullptr;
    auto forward = [channel](const sidecar::PdfConvertProgress& p) {
      // A failed send is ignored: the pass goes on.
      if (channel) (void)channel->send(p.to_json());
    };
    return structure_pass(epub_id, root, model, chapter_ids, forward, options(a));
  });
  t.add("get_chapter_detection", RunMode::Task, [](const Args& a, CallContext&) {
    return get_chapter_detection(a.str("epubPath"), a.str("model"), options(a));
  });
  t.add("resplit_book", RunMode::Task, [](const Args& a, CallContext&) {
    return resplit_book(a.str("root"), a.str("boundariesJson"), options(a));
  });
  // The save dialog of "Save as EPUB": one "EPUB" filter, the Downloads folder joined with the
  // page's file name as the default; the chosen path, or null on cancel.
  t.add("choose_epub_destination", RunMode::Task, [](const Args& a, CallContext& ctx) -> Result<Json> {
    std::string name = a.str("fileName");
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) a.wrong("fileName", "not a file name");
    if (!ctx.shell) return fail("no window to show the save dialog in");
    shell::SaveDialog dialog;
    dialog.filters = {shell::FileFilter{"EPUB", {"epub"}}};
    auto downloads = platform::downloads_dir();
    dialog.default_path = downloads ? (*downloads / name).string() : name;
    shell::Shell* sh = ctx.shell;
    auto chosen = wait_blocking([sh, dialog]() -> Result<shell::SaveAnswer> { return sh->save_dialog(dialog).get(); });
    if (!chosen || !*chosen) return Json(nullptr);  // a failing dialog counts as cancel
    return Json(**chosen);
  });
  // Stops a one-shot run the page started with this run id; false when none runs under it.
  t.add("cancel_oneshot_run", RunMode::Sync,
        [](const Args& a, CallContext&) -> Result<Json> { return Json(sidecar::cancel_oneshot(a.str("runId"))); });
}

}  // namespace orvik::editing
