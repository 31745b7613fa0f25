/*
 * Checks the arguments of each page command, turns them into a one-shot engine run and awaits it,
 * answering with the engine's result. Runs without a JSON input are built by a plain function that
 * returns a checked run or an error, so a handler only has to pass on the failure or await the
 * run. Runs with one are checked in the handler and go through a shared helper that writes the
 * input to a temporary file and keeps it until the run has ended. The destination dialog is the
 * exception: it starts no engine and answers a path or null.
 */
#include "editing/compare_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "common/async.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/paths.hpp"
#include "shell/shell.hpp"

namespace orvik::editing {

namespace fs = std::filesystem;
using dispatch::Args;
using dispatch::CallContext;

namespace {

// More chapters than a book can hold in one request is a page fault, not a request.
constexpr std::size_t kMaxChapterIds = 4000;

// A success is an empty Status, so callers test it in an `if` initializer and pass the error text
// on as it is.
Status check_id(const std::string& epub_id) {
  if (!is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
  return {};
}

// The match is exact: "Polish" or an empty string is refused, and the refused word is quoted in
// the message.
Status check_pass(const std::string& pass) {
  if (pass != "translate" && pass != "polish") return fail(fmt::format("invalid pass: {}", pass));
  return {};
}

// `keys` is off unless a caller asks for it, so a run gets `with_keys` only by a deliberate choice
// at the call.
sidecar::OneShot engine_run(std::string sub, std::vector<std::string> args, bool keys = false) {
  sidecar::OneShot run;
  run.subcommand = std::move(sub);
  run.args = std::move(args);
  run.with_keys = keys;
  return run;
}

// Stages the argument, runs the engine with the staged file's path last, removes the file. A
// non-empty `run_id` lets the page stop the run through `cancel_oneshot_run`.
Task<Result<Json>> run_staged(sidecar::OneShot run, std::string kind, std::string text, const char* failure,
                              std::string run_id = {}) {
  // `staged` lives in this coroutine's frame, so the file outlasts the awaited run and is removed
  // when the frame's locals go. Moving it into a narrower scope would delete the file before the
  // engine has read it.
  auto staged = StagedInput::write(kind, text, failure);
  if (!staged) co_return fail(staged.error());
  // The path is added at the end, so callers must list every other positional argument first.
  run.args.push_back(staged->arg());
  // Kept as a local across the await, as the run works with the token taken from it. An empty run
  // id is the case of a page that sent none.
  sidecar::OneShotCancel cancel(std::move(run_id));
  sidecar::OneShotOptions options;
  options.cancel = cancel.token();
  co_return co_await sidecar::run_oneshot_async(std::move(run), std::move(options));
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

}  // namespace

// An empty path marks an object that was moved from: the move constructor clears its source, so
// just one object removes the file. The `error_code` form of remove keeps a file system error from
// throwing out of a destructor, which would end the program.
StagedInput::~StagedInput() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);  // a failed removal is ignored
}

std::string StagedInput::arg() const { return utf8_lossy(path_); }

// `failure` is a format string with one "{}" for the reason. It is known only at run time, hence
// `fmt::runtime`; a text asking for more than that one argument would throw while the error is
// being reported. With `kind` "edits" the file is named orvik-edits-<uuid>.json, so runs staged at
// the same time don't share a file.
Result<StagedInput> StagedInput::write(const std::string& kind, const std::string& text, const char* failure) {
  auto id = uuid_v4();
  if (!id) return fail(fmt::format(fmt::runtime(failure), id.error()));
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return fail(fmt::format(fmt::runtime(failure), ec.message()));
  fs::path path = dir / fmt::format("orvik-{}-{}.json", kind, *id);
  // The owner exists before the file is opened, so a failed write or close on the way out also
  // removes a half-written file.
  StagedInput staged(path.string());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(fmt::format(fmt::runtime(failure), std::strerror(errno)));
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed by hand before the last test, because buffered bytes may reach the disk only now; a
  // full disk can show up here and not at `write`. It also means the engine finds the complete
  // file.
  f.close();
  if (!f) return fail(fmt::format(fmt::runtime(failure), std::strerror(errno)));
  // Copying is deleted, so this moves the owner into the result; the local is left with an empty
  // path and its destructor does nothing.
  return staged;
}

// Options come first, then "--", the book id and the chapters. With `summary` set, `texts` unset
// and chapters c1 and c2, the arguments are --summary, --, id, c1, c2; with no chapters the list
// ends at the id.
Result<sidecar::OneShot> comparison_run(const std::string& epub_id, bool summary, const std::vector<std::string>& chapter_ids,
                                        bool texts) {
  if (auto st = check_id(epub_id); !st) return fail(st.error());
  std::vector<std::string> args;
  if (summary) args.push_back("--summary");
  if (texts) args.push_back("--texts");
  args.insert(args.end(), {"--", epub_id});
  args.insert(args.end(), chapter_ids.begin(), chapter_ids.end());
  return engine_run("compare", std::move(args));
}

// The id is checked before the pass, so when both are wrong the message names the id.
Result<sidecar::OneShot> clear_edits_run(const std::string& epub_id, const std::string& pass) {
  if (auto st = check_id(epub_id); !st) return fail(st.error());
  if (auto st = check_pass(pass); !st) return fail(st.error());
  return engine_run("clear-book-edits", {epub_id, pass});
}

// With `bilingual` set and the order "original_first" the arguments become --bilingual,
// --bilingual-order, original_first, --, id, pass, path. Without `bilingual` they start at "--".
// The path is the one the output check returned, not the text the page sent.
Result<sidecar::OneShot> rebuild_run(const std::string& epub_id, const std::string& pass, const std::string& out_path,
                                     bool bilingual, const std::optional<std::string>& bilingual_order) {
  if (auto st = check_id(epub_id); !st) return fail(st.error());
  if (auto st = check_pass(pass); !st) return fail(st.error());
  auto target = db::validate_output_path(out_path);
  if (!target) return fail(target.error());
  std::vector<std::string> args{"--", epub_id, pass, path_text(*target)};
  // Options go before the lone "--" that protects the positional arguments.
  if (bilingual) {
    std::vector<std::string> opts{"--bilingual"};
    // An unknown order is dropped without an error, and the run goes on with --bilingual alone.
    if (bilingual_order && (*bilingual_order == "original_first" || *bilingual_order == "translation_first"))
      opts.insert(opts.end(), {"--bilingual-order", *bilingual_order});
    args.insert(args.begin(), opts.begin(), opts.end());
  }
  return engine_run("rebuild-epub", std::move(args));
}

// The handlers capture nothing and take their arguments by value, so a suspended coroutine holds
// what it needs in its own frame and does not depend on the lambda object.
void register_compare_commands(dispatch::CommandTable& t) {
  t.add_task("get_polish_comparison", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    bool summary = a.opt_boolean("summary").value_or(false);
    bool texts = a.opt_boolean("texts").value_or(false);
    std::vector<std::string> chapters = a.opt_str_list("chapterIds").value_or(std::vector<std::string>{});
    // 4000 ids pass and 4001 are refused, as is a list with one empty id. A missing list becomes
    // an empty one, which stands for all chapters.
    if (chapters.size() > kMaxChapterIds || std::ranges::any_of(chapters, [](const std::string& c) { return c.empty(); }))
      a.wrong("chapterIds", "a list of chapter ids");
    auto run = comparison_run(id, summary, chapters, texts);
    if (!run) co_return fail(run.error());
    co_return co_await sidecar::run_oneshot_async(std::move(*run));
  });
  t.add_task("save_chapter_edits", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId"), pass = a.str("passKind"), chapter = a.str("chapterId"), edits = a.str("editsJson");
    if (auto st = check_id(id); !st) co_return fail(st.error());
    if (auto st = check_pass(pass); !st) co_return fail(st.error());
    // The staged path follows as the last positional argument: --, id, pass, chapter, path. The
    // whole-book save below has the same shape without the chapter.
    auto run = engine_run("save-chapter-edits", {"--", id, pass, chapter});
    co_return co_await run_staged(std::move(run), "edits", std::move(edits), "could not stage edits: {}");
  });
  t.add_task("save_book_edits", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId"), pass = a.str("passKind"), edits = a.str("editsJson");
    if (auto st = check_id(id); !st) co_return fail(st.error());
    if (auto st = check_pass(pass); !st) co_return fail(st.error());
    auto run = engine_run("save-book-edits", {"--", id, pass});
    co_return co_await run_staged(std::move(run), "bookedits", std::move(edits), "could not stage edits: {}");
  });
  t.add_task("clear_book_edits", [](Args a, CallContext) -> Task<Result<Json>> {
    auto run = clear_edits_run(a.str("epubId"), a.str("passKind"));
    if (!run) co_return fail(run.error());
    co_return co_await sidecar::run_oneshot_async(std::move(*run));
  });
  // The page's run id (`runId`, optional) stops the model call through `cancel_oneshot_run`.
  t.add_task("paragraph_action", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId"), payload = a.str("payloadJson");
    std::string run_id = a.opt_str("runId").value_or("");
    if (auto st = check_id(id); !st) co_return fail(st.error());
    // The final `true` sets `with_keys`, since this run makes a model call; the other runs built
    // here leave it off.
    auto run = engine_run("paragraph-action", {"--", id}, true);
    co_return co_await run_staged(std::move(run), "para", std::move(payload), "could not stage the paragraph: {}",
                                  std::move(run_id));
  });
  t.add_task("export_bilingual", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId"), out = a.str("outPath"), pairing = a.str("pairing"), labels = a.str("labelsJson");
    if (auto st = check_id(id); !st) co_return fail(st.error());
    // The destination is checked before anything is staged, so a refused path leaves no temporary
    // file to clean up.
    auto target = db::validate_output_path(out);
    if (!target) co_return fail(target.error());
    auto run = engine_run("export-bilingual", {"--", id, path_text(*target), pairing});
    co_return co_await run_staged(std::move(run), "export", std::move(labels), "could not stage export labels: {}");
  });
  t.add_task("rebuild_epub", [](Args a, CallContext) -> Task<Result<Json>> {
    auto run = rebuild_run(a.str("epubId"), a.str("passKind"), a.str("outPath"), a.opt_boolean("bilingual").value_or(false),
                           a.opt_str("bilingualOrder"));
    if (!run) co_return fail(run.error());
    co_return co_await sidecar::run_oneshot_async(std::move(*run));
  });
  // The save dialog of "Export…" and "Build EPUB…": one filter ("HTML" or "EPUB"), the default
  // file in the folder of the first of `nearPaths` where the book may be written (the book's
  // polished copy lies in the library, which the output-path check refuses; its translation is
  // where the user saved it), else in Downloads. The chosen path, or null on cancel (a dialog that
  // fails to open counts as cancel).
  t.add_task("compare_choose_destination", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    std::string kind = a.str("kind"), name = a.str("fileName");
    std::vector<std::string> near = a.opt_str_list("nearPaths").value_or(std::vector<std::string>{});
    if (kind != "html" && kind != "epub") a.wrong("kind", "html or epub");
    // The name must be a single path component: "a/b.html" is refused because the slash would make
    // it a path, and a NUL would cut the name short wherever it is handed on as a C string.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
      a.wrong("fileName", "not a file name");
    // Without a window the answer is null, which the page can't tell from a cancelled dialog.
    if (!ctx.shell) co_return Json(nullptr);
    // `near` is moved because nothing below needs it. The lookup runs through `on_blocking`, so
    // its file system work doesn't hold up the thread that runs this coroutine.
    auto where = [near = std::move(near), name]() { return db::default_save_path(near, name); };
    fs::path default_path = co_await on_blocking(std::move(where));
    shell::SaveDialog dialog;
    dialog.filters = {kind == "html" ? shell::FileFilter{"HTML", {"html"}} : shell::FileFilter{"EPUB", {"epub"}}};
    dialog.default_path = default_path.string();
    shell::Shell* sh = ctx.shell;
    // The dialog reports through a callback; `on_callback` turns that into something to await. The
    // lambda holds its own copy of `dialog` and a plain pointer to the shell, which it does not
    // own.
    auto ask = [sh, dialog](std::function<void(shell::SaveAnswer)> done) { sh->save_dialog(dialog, std::move(done)); };
    shell::SaveAnswer chosen = co_await on_callback<shell::SaveAnswer>(std::move(ask));
    if (!chosen) co_return Json(nullptr);
    co_return Json(*chosen);
  });
}

}  // namespace orvik::editing
