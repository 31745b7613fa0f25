#include "editing/oneshot_commands.hpp"

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/paths.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::editing {

namespace {

using namespace std::chrono_literals;

sidecar::OneShot make_run(std::string sub, std::vector<std::string> args, const RunOptions& o, bool keys = false) {
  sidecar::OneShot run;
  run.subcommand = std::move(sub);
  run.args = std::move(args);
  run.with_keys = keys;
  run.cancel_id = o.run_id;
  return run;
}

}  // namespace

Status check_book_or_folder(const std::string& epub_id, const std::string& root, std::string_view verb) {
  if (epub_id.empty() == root.empty()) return fail("give either a book or a conversion folder");
  if (!epub_id.empty() && !is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
  if (!root.empty() && !db::is_conversion_folder(root)) return fail(fmt::format("not a folder Orvik may {}", verb));
  return {};
}

Result<Json> get_source_preview(const std::string& root, const RunOptions& o) {
  if (!db::is_conversion_folder(root)) return fail("not a folder Orvik may read");
  return sidecar::run_oneshot(make_run("compare-source", {root}, o));
}

Result<Json> edit_source(const std::string& epub_id, const std::string& root, const std::string& ops_json,
                         const RunOptions& o) {
  if (auto st = check_book_or_folder(epub_id, root, "edit"); !st) return fail(st.error());
  auto staged = sidecar::StagedFile::write("srcedit", ops_json, "could not stage the corrections: {}");
  if (!staged) return fail(staged.error());
  return sidecar::run_oneshot(make_run("edit-source", {"--epub-id", epub_id, "--root", root, staged->arg()}, o));
}

Result<Json> proof_dismiss_flags(const std::string& epub_id, const std::string& root, const std::string& payload_json,
                                 const RunOptions& o) {
  if (auto st = check_book_or_folder(epub_id, root, "edit"); !st) return fail(st.error());
  auto staged = sidecar::StagedFile::write("proofflags", payload_json, "could not stage the answers: {}");
  if (!staged) return fail(staged.error());
  return sidecar::run_oneshot(make_run("proof-flags", {"--epub-id", epub_id, "--root", root, staged->arg()}, o));
}

Result<Json> export_source(const std::string& root, const std::string& out_path, const RunOptions& o) {
  if (root.empty() || !db::is_conversion_folder(root)) return fail("not a folder Orvik may export from");
  if (out_path.empty()) return fail("no destination given");
  auto target = db::validate_output_path(out_path);
  if (!target) return fail(target.error());
  return sidecar::run_oneshot(make_run("export-source", {root, target->string()}, o));
}

std::string structure_request(const std::string& model, const std::optional<std::vector<std::string>>& chapter_ids) {
  Json req = Json::object();
  req["model"] = model;
  req["chapter_ids"] = chapter_ids ? Json(*chapter_ids) : Json(nullptr);
  return to_compact(req);
}

Result<Json> structure_pass(const std::string& epub_id, const std::string& root, const std::string& model,
                            const std::optional<std::vector<std::string>>& chapter_ids,
                            std::function<void(const sidecar::PdfConvertProgress&)> on_progress, const RunOptions& o) {
  if (auto st = check_book_or_folder(epub_id, root, "edit"); !st) return fail(st.error());
  if (trim_unicode(model).empty()) return fail("no model given");
  auto staged = sidecar::StagedFile::write("structure", structure_request(model, chapter_ids),
                                           "could not stage the request: {}");
  if (!staged) return fail(staged.error());
  auto run = make_run("structure-pass", {"--epub-id", epub_id, "--root", root, staged->arg()}, o, true);
  run.time_limit = 3h;  // a whole book, a request per forty paragraphs
  return sidecar::run_oneshot_streaming(run, std::move(on_progress));
}

Result<Json> get_chapter_detection(const std::string& epub_path, const std::string& model, const RunOptions& o) {
  auto run = make_run("detect-chapters", {epub_path, "--model", model}, o, true);
  run.time_limit = 20min;
  return sidecar::run_oneshot(run);
}

Result<Json> resplit_book(const std::string& root, const std::string& boundaries_json, const RunOptions& o) {
  if (root.empty() || !db::is_conversion_folder(root)) return fail("not a folder Orvik may edit");
  auto staged = sidecar::StagedFile::write("resplit", boundaries_json, "could not stage the boundaries: {}");
  if (!staged) return fail(staged.error());
  return sidecar::run_oneshot(make_run("resplit", {root, staged->arg()}, o));
}

}  // namespace orvik::editing
