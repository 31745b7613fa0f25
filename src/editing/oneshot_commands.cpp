/*
 * Prepares engine runs without starting them: each function checks its input, builds the argument
 * list and returns the run bundled with what it depends on, or an error. Where there is a JSON
 * input, the staged file's path becomes the last argument and the file's owner travels in the same
 * bundle. The caller must therefore keep the bundle until the engine has finished. Checks come
 * before staging, so refused input leaves no file behind.
 */
#include "editing/oneshot_commands.hpp"

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/paths.hpp"

namespace orvik::editing {

namespace {

using namespace std::chrono_literals;

// Leaves `staged` and `time_limit` empty; callers that need either set it afterwards.
PreparedRun make_run(std::string sub, std::vector<std::string> args, bool keys = false) {
  PreparedRun p;
  p.run.subcommand = std::move(sub);
  p.run.args = std::move(args);
  p.run.with_keys = keys;
  return p;
}

// A run whose last argument is a staged input.
Result<PreparedRun> staged_run(std::string sub, std::vector<std::string> args, std::string_view kind,
                               std::string_view text, std::string_view message, bool keys = false) {
  auto staged = sidecar::StagedFile::write(kind, text, message);
  if (!staged) return fail(staged.error());
  // The path is read before the owner is moved into the result below, and before `args` is moved
  // into the run.
  args.push_back(staged->arg());
  auto p = make_run(std::move(sub), std::move(args), keys);
  p.staged.emplace(std::move(*staged));
  return p;
}

}  // namespace

// Comparing the two `empty()` results refuses both given and both missing in one test. Past it
// just one is set, so only one of the next two checks applies. `verb` only completes the message:
// "edit" gives "not a folder Orvik may edit".
Status check_book_or_folder(const std::string& epub_id, const std::string& root, std::string_view verb) {
  if (epub_id.empty() == root.empty()) return fail("give either a book or a conversion folder");
  if (!epub_id.empty() && !is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
  if (!root.empty() && !db::is_conversion_folder(root)) return fail(fmt::format("not a folder Orvik may {}", verb));
  return {};
}

Result<PreparedRun> prepare_source_preview(const std::string& root) {
  if (!db::is_conversion_folder(root)) return fail("not a folder Orvik may read");
  return make_run("compare-source", {root});
}

// Both options are always sent, the unused one with an empty value: for a folder the list is
// --epub-id, "", --root, the folder, then the staged path.
Result<PreparedRun> prepare_edit_source(const std::string& epub_id, const std::string& root, const std::string& ops_json) {
  if (auto st = check_book_or_folder(epub_id, root, "edit"); !st) return fail(st.error());
  return staged_run("edit-source", {"--epub-id", epub_id, "--root", root}, "srcedit", ops_json,
                    "could not stage the corrections: {}");
}

Result<PreparedRun> prepare_dismiss_flags(const std::string& epub_id, const std::string& root,
                                          const std::string& payload_json) {
  if (auto st = check_book_or_folder(epub_id, root, "edit"); !st) return fail(st.error());
  return staged_run("proof-flags", {"--epub-id", epub_id, "--root", root}, "proofflags", payload_json,
                    "could not stage the answers: {}");
}

Result<PreparedRun> prepare_export_source(const std::string& root, const std::string& out_path) {
  if (root.empty() || !db::is_conversion_folder(root)) return fail("not a folder Orvik may export from");
  if (out_path.empty()) return fail("no destination given");
  // The path the check returns is what the engine gets, not the page's own text.
  auto target = db::validate_output_path(out_path);
  if (!target) return fail(target.error());
  return make_run("export-source", {root, target->string()});
}

// No list is written as null, while an empty list stays an empty array, so the engine can tell the
// two apart.
std::string structure_request(const std::string& model, const std::optional<std::vector<std::string>>& chapter_ids) {
  Json req = Json::object();
  req["model"] = model;
  req["chapter_ids"] = chapter_ids ? Json(*chapter_ids) : Json(nullptr);
  return to_compact(req);
}

Result<PreparedRun> prepare_structure_pass(const std::string& epub_id, const std::string& root, const std::string& model,
                                           const std::optional<std::vector<std::string>>& chapter_ids) {
  if (auto st = check_book_or_folder(epub_id, root, "edit"); !st) return fail(st.error());
  // Trimming is only for the test: a model of spaces is refused, but " m1 " goes into the request
  // with its spaces.
  if (trim_unicode(model).empty()) return fail("no model given");
  auto p = staged_run("structure-pass", {"--epub-id", epub_id, "--root", root}, "structure",
                      structure_request(model, chapter_ids), "could not stage the request: {}", true);
  // A failed result holds no run to set a limit on, so it is returned untouched.
  if (p) p->time_limit = 3h;  // a whole book, a request per forty paragraphs
  return p;
}

// Nothing is staged here, so building the run can't fail and the result is always a success. It
// sets `with_keys` and a limit of its own, 20 minutes.
Result<PreparedRun> prepare_chapter_detection(const std::string& epub_path, const std::string& model) {
  auto p = make_run("detect-chapters", {epub_path, "--model", model}, true);
  p.time_limit = 20min;
  return p;
}

// The boundaries are staged as text without being parsed, so this step does not judge whether they
// are valid JSON.
Result<PreparedRun> prepare_resplit(const std::string& root, const std::string& boundaries_json) {
  if (root.empty() || !db::is_conversion_folder(root)) return fail("not a folder Orvik may edit");
  return staged_run("resplit", {root}, "resplit", boundaries_json, "could not stage the boundaries: {}");
}

}  // namespace orvik::editing
