/*
 * Runs the engine for the glossary editor: one command saves a glossary, one audits names and one
 * counts occurrences. Small builders make the argument lists, and a shared coroutine turns a run
 * into an engine command and awaits it. The two commands with a JSON input stage it first and hold
 * the file in their own frame until that await is over. Both take the function that makes the
 * engine command as a parameter, and thin wrappers fill in the real one.
 */
#include "editing/glossary_commands.hpp"

#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "common/ids.hpp"

namespace orvik::editing {

namespace fs = std::filesystem;
using dispatch::Args;
using dispatch::CallContext;
using EngineCommandFor = std::function<Result<sidecar::EngineCommand>(const sidecar::OneShot&)>;

namespace {

Status check_id(const std::string& epub_id) {
  if (!is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
  return {};
}

sidecar::OneShot make_run(std::string sub, std::vector<std::string> args, bool keys = false) {
  sidecar::OneShot run;
  run.subcommand = std::move(sub);
  run.args = std::move(args);
  run.with_keys = keys;
  return run;
}

// One engine run; the staged file (if any) stays until the run has ended or failed to start.
Task<Result<Json>> run_with(sidecar::OneShot run, EngineCommandFor cmd) {
  // The command must be made before `run` is moved into the call below, or it would be built from
  // an emptied run. A failure to make it is not tested here: the result is handed on whole, error
  // included.
  auto command = cmd(run);
  sidecar::OneShotOptions options;
  auto inner = sidecar::run_oneshot_async_with(std::move(run), std::move(command), std::move(options));
  co_return co_await std::move(inner);
}

EngineCommandFor real_engine() {
  return [](const sidecar::OneShot& run) { return sidecar::oneshot_command(run); };
}

// Takes the builder's result as it came, so a refused id becomes the answer and no engine command
// is made.
Task<Result<Json>> run_checked(Result<sidecar::OneShot> run) {
  if (!run) co_return fail(run.error());
  auto inner = run_with(std::move(*run), real_engine());
  co_return co_await std::move(inner);
}

}  // namespace

Result<sidecar::OneShot> count_occurrences_run(const std::string& epub_id) {
  if (auto s = check_id(epub_id); !s) return fail(s.error());
  return make_run("count-occurrences", {epub_id});
}

// Model and title are joined to their option names, so each stays one argument whatever it
// contains. Model "m1" and title "My Book" give the staged path, --model=m1 and --book-title=My
// Book. An empty title still sends --book-title= with nothing after it. The final `true` sets
// `with_keys`.
sidecar::OneShot audit_names_run(const std::string& staged, const std::string& model, const std::string& book_title) {
  return make_run("audit-glossary-names", {staged, "--model=" + model, "--book-title=" + book_title}, true);
}

sidecar::OneShot save_glossary_run(const std::string& epub_id, const std::string& staged) {
  return make_run("save-glossary", {epub_id, staged});
}

// The id is checked before staging, so a refused save writes no file. The strings are taken by
// value because the coroutine may outlive the caller's own.
Task<Result<Json>> save_glossary_with(std::string epub_id, std::string glossary_json, EngineCommandFor cmd) {
  if (auto s = check_id(epub_id); !s) co_return fail(s.error());
  auto staged = sidecar::StagedFile::write("glossary", glossary_json, "could not stage edited glossary: {}");
  if (!staged) co_return fail(staged.error());
  // Only the path text goes into the run; `staged` itself has to stay a local here, as it owns the
  // file the engine reads.
  auto inner = run_with(save_glossary_run(epub_id, staged->arg()), std::move(cmd));
  co_return co_await std::move(inner);
}

Task<Result<Json>> audit_glossary_names_with(std::string names_json, std::string model, std::string book_title,
                                             EngineCommandFor cmd) {
  // The names are staged as they came: what the engine makes of text that is not a list is its reply.
  auto staged = sidecar::StagedFile::write("audit", names_json, "could not stage names for audit: {}");
  if (!staged) co_return fail(staged.error());
  auto inner = run_with(audit_names_run(staged->arg(), model, book_title), std::move(cmd));
  co_return co_await std::move(inner);
}

Task<Result<Json>> save_glossary(std::string epub_id, std::string glossary_json) {
  auto inner = save_glossary_with(std::move(epub_id), std::move(glossary_json), real_engine());
  co_return co_await std::move(inner);
}

Task<Result<Json>> audit_glossary_names(std::string names_json, std::string model, std::string book_title) {
  auto inner = audit_glossary_names_with(std::move(names_json), std::move(model), std::move(book_title), real_engine());
  co_return co_await std::move(inner);
}

void register_glossary_commands(dispatch::CommandTable& t) {
  t.add_task("save_glossary", [](Args a, CallContext) -> Task<Result<Json>> {
    auto save = save_glossary(a.str("epubId"), a.str("glossaryJson"));
    co_return co_await std::move(save);
  });
  t.add_task("audit_glossary_names", [](Args a, CallContext) -> Task<Result<Json>> {
    auto audit = audit_glossary_names(a.str("namesJson"), a.str("model"), a.str("bookTitle"));
    co_return co_await std::move(audit);
  });
  t.add_task("count_glossary_occurrences", [](Args a, CallContext) -> Task<Result<Json>> {
    // The builder runs first and in full, so its result no longer refers to the temporary id
    // string when the coroutine starts.
    auto count = run_checked(count_occurrences_run(a.str("epubId")));
    co_return co_await std::move(count);
  });
}

}  // namespace orvik::editing
