/*
 * Two commands that each run a one-shot sidecar for one book. A builder turns the id into a run or
 * an error, and run_checked awaits that run or returns the error as the command's result.
 */
#include "previews/polish_checks.hpp"

#include <fmt/format.h>

#include "common/async.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"

namespace orvik::previews {

using dispatch::Args;
using dispatch::CallContext;

namespace {

// Takes the run by value, so the coroutine frame owns it; a builder's error returns here before
// the sidecar is called.
Task<Result<Json>> run_checked(Result<sidecar::OneShot> run) {
  if (!run) co_return fail(run.error());
  auto inner = sidecar::run_oneshot_async(std::move(*run));
  co_return co_await std::move(inner);
}

}  // namespace

// The id is checked before it is joined to the library root, so a malformed one never becomes part
// of the path.
Result<sidecar::OneShot> assess_polish_run(const std::string& epub_id) {
  if (!is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
  auto root = db::library_root(db::kNoParentDirectory);
  if (!root) return fail(root.error());
  return sidecar::OneShot{"assess-polish", {utf8_lossy((*root / epub_id / "chapters").string())}};
}

// Passes the id itself rather than a path, so no library root is looked up.
Result<sidecar::OneShot> count_edits_run(const std::string& epub_id) {
  if (!is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
  return sidecar::OneShot{"count-edits", {epub_id}};
}

void register_polish_check_commands(dispatch::CommandTable& t) {
  t.add_task("assess_polishable_book", [](Args a, CallContext) -> Task<Result<Json>> {
    auto assess = run_checked(assess_polish_run(a.str("epubId")));
    co_return co_await std::move(assess);
  });
  t.add_task("count_book_edits", [](Args a, CallContext) -> Task<Result<Json>> {
    auto count = run_checked(count_edits_run(a.str("epubId")));
    co_return co_await std::move(count);
  });
}

}  // namespace orvik::previews
