// The library's commands. Each checks its arguments on the task, derives the library root from
// the state database path, and does its file and database work as one job on the blocking pool.
#include "library/commands.hpp"

#include <filesystem>
#include <functional>

#include "common/async.hpp"
#include "db/connection.hpp"
#include "db/locations.hpp"
#include "library/book_folder.hpp"
#include "library/details.hpp"
#include "library/listing.hpp"
#include "library/polishable.hpp"
#include "library/ratings.hpp"
#include "library/run_records.hpp"
#include "library/series.hpp"
#include "library/stats.hpp"
#include "diagnostics/redact.hpp"
#include "keychain/key_store.hpp"

namespace orvik::library {
namespace fs = std::filesystem;
using dispatch::Args;
using dispatch::CallContext;

namespace {

// Turns a plain status into a command reply: success is JSON null, failure keeps its message.
Result<Json> null_or(const Status& s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

// The checked book id and its folder under the library root.
struct Book {
  // Both members are held by value, so a job can own its copy after the task's arguments are gone.
  std::string id;
  fs::path folder;
};

// Checks the id before it becomes part of a path and before the root is looked up, so a bad id is
// reported first. no_parent is handed to library_root unchanged; callers choose between the two db
// constants.
Result<Book> book_arg(const Args& a, const char* no_parent = db::kNoParent) {
  std::string id = a.str("epubId");
  if (auto s = check_epub_id(id); !s) return fail(s.error());
  auto root = db::library_root(no_parent);
  if (!root) return fail(root.error());
  return Book{id, book_folder(*root, id)};
}

// A redaction built once per call: the key store is read once, not once per text.
std::function<std::string(std::string_view)> log_redaction() {
  // The stored keys and the identity are fetched here and moved into the returned function, which
  // therefore owns them and may outlive this call.
  auto keys = diagnostics::stored_key_values(keychain::load_key_store_lenient());
  auto who = diagnostics::current_identity();
  return [keys = std::move(keys), who = std::move(who)](std::string_view text) {
    return diagnostics::redact_with(text, keys, who);
  };
}

void add_text_record(dispatch::CommandTable& t, const char* name, const TextRecord& record) {
  // The closure keeps a reference to record, not a copy, so a record passed here must outlive the
  // command table; a temporary would dangle by the time the command runs.
  t.add_task(name, [&record](Args a, CallContext) -> Task<Result<Json>> {
    auto book = book_arg(a, db::kNoParentDirectory);
    if (!book) co_return fail(book.error());
    auto read = [b = *book, &record] { return read_text_record_of(b.folder, b.id, record); };
    co_return co_await on_blocking(std::move(read));
  });
}

}  // namespace

// The handlers take Args by value because the coroutine frame must own them beyond the call that
// starts it. A request refused by its checks returns before on_blocking and so takes no place in
// the pool. The jobs capture copies of paths and ids, not references to the task's locals.
void register_library_commands(dispatch::CommandTable& t) {
  t.add_task("list_library", [](Args a, CallContext) -> Task<Result<Json>> {
    // `columns`: the Library view's form (library_columns); without it, one object per book.
    bool columns = a.opt_boolean("columns").value_or(false);
    auto list = [columns]() -> Result<Json> {
      auto r = read_library(db::state_db_path());
      // The plain form has no place for r.problem, so only the column form passes it on.
      if (!columns) return std::move(r.entries);
      return library_columns(std::move(r.entries), r.problem);
    };
    co_return co_await on_blocking(std::move(list));
  });

  t.add_task("get_book_details", [](Args a, CallContext) -> Task<Result<Json>> {
    auto book = book_arg(a);
    if (!book) co_return fail(book.error());
    // Files that build_book_details cannot read show as null or empty fields in the reply, not as
    // an error.
    auto read = [b = *book]() -> Result<Json> { return build_book_details(b.folder, b.id); };
    co_return co_await on_blocking(std::move(read));
  });

  t.add_task("get_book_cover", [](Args a, CallContext) -> Task<Result<Json>> {
    auto book = book_arg(a);
    if (!book) co_return fail(book.error());
    auto read = [b = *book] { return read_book_cover(b.folder); };
    co_return co_await on_blocking(std::move(read));
  });

  t.add_task("delete_book", [](Args a, CallContext) -> Task<Result<Json>> {
    auto book = book_arg(a);
    if (!book) co_return fail(book.error());
    // The running check reads the state database, so it belongs on the pool with the removal, and
    // it must come before it.
    auto remove = [b = *book]() -> Result<Json> {
      // Removing the folder under a running engine would leave its run writing into nothing.
      if (book_has_running_work(db::state_db_path(), b.id)) return fail(kBookBusy);
      return null_or(remove_book_folder(b.folder));
    };
    co_return co_await on_blocking(std::move(remove));
  });

  t.add_task("set_book_rating", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    std::string phase = a.str("phase");
    std::string rating = a.str("rating");
    // The checks run in the order id, rating, phase, root, and the first to fail gives the
    // message.
    if (auto s = check_epub_id(id); !s) co_return fail(s.error());
    if (auto s = check_rating_word(rating); !s) co_return fail(s.error());
    if (auto s = check_phase(phase); !s) co_return fail(s.error());
    auto root = db::library_root(db::kNoParent);
    if (!root) co_return fail(root.error());
    // Ratings live in one file at the library root, not in the book folder, so the job takes both
    // paths. The time is taken when the job runs, not when the command arrives.
    auto rate = [store = *root / kRatingsFile, folder = book_folder(*root, id), phase, id, rating] {
      return null_or(rate_book(store, folder, phase, id, rating, db::now_seconds()));
    };
    co_return co_await on_blocking(std::move(rate));
  });

  t.add_task("clear_book_rating", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    std::string phase = a.str("phase");
    if (auto s = check_epub_id(id); !s) co_return fail(s.error());
    if (auto s = check_phase(phase); !s) co_return fail(s.error());
    // Like setting: without a library root there is no store to change.
    auto root = db::library_root(db::kNoParent);
    if (!root) co_return fail(root.error());
    // Clearing works on the shared file alone and does not take the book folder.
    auto clear = [store = *root / kRatingsFile, id, phase] { return null_or(clear_book_rating_entry(store, id, phase)); };
    co_return co_await on_blocking(std::move(clear));
  });

  t.add_task("get_stats", [](Args, CallContext) -> Task<Result<Json>> {
    auto read = [db = db::state_db_path()]() -> Result<Json> { return to_json(build_stats(db)); };
    co_return co_await on_blocking(std::move(read));
  });

  t.add_task("get_polishable_books", [](Args, CallContext) -> Task<Result<Json>> {
    auto root = db::library_root(db::kNoParentDirectory);
    if (!root) co_return fail(root.error());
    // An empty root stands for the current folder and is spelled "." because an empty path cannot
    // be listed.
    auto read = [r = *root] { return read_book_entries(r.empty() ? fs::path(".") : r); };
    co_return co_await on_blocking(std::move(read));
  });

  t.add_task("list_series_seeds", [](Args, CallContext) -> Task<Result<Json>> {
    auto root = db::library_root(db::kNoParentDirectory);
    // A missing library root means an empty list here, where get_polishable_books reports it as an
    // error.
    if (!root) co_return Json::array();
    auto read = [r = *root]() -> Result<Json> { return load_series_seeds(r); };
    co_return co_await on_blocking(std::move(read));
  });

  t.add_task("get_series_merge", [](Args a, CallContext) -> Task<Result<Json>> {
    auto book = book_arg(a, db::kNoParentDirectory);
    if (!book) co_return fail(book.error());
    auto read = [b = *book] { return read_series_merge(b.folder, b.id); };
    co_return co_await on_blocking(std::move(read));
  });

  add_text_record(t, "get_translate_prompt", kTranslatePrompt);
  add_text_record(t, "get_polish_prompt", kPolishPrompt);
  add_text_record(t, "get_glossary", kGlossary);
  add_text_record(t, "get_glossary_occurrences", kGlossaryOccurrences);
  add_text_record(t, "get_preview_glossary", kPreviewGlossary);

  t.add_task("get_exchange_log", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    // check_log_book_id takes the place of check_epub_id for this command; it must run before the
    // id is joined to the path below.
    if (auto s = check_log_book_id(id); !s) co_return fail(s.error());
    auto root = db::library_root(db::kNoParentDirectory);
    if (!root) co_return fail(root.error());
    // log_redaction is called inside the job because it loads the key store; the function it
    // returns then serves the whole log.
    auto read = [path = *root / id / "exchange_log.jsonl"] { return read_exchange_log(path, log_redaction()); };
    co_return co_await on_blocking(std::move(read));
  });

  t.add_task("get_critic_log", [](Args a, CallContext) -> Task<Result<Json>> {
    auto book = book_arg(a, db::kNoParent);
    if (!book) co_return fail(book.error());
    auto read = [b = *book]() -> Result<Json> { return read_critic_report(b.folder); };
    co_return co_await on_blocking(std::move(read));
  });
}

}  // namespace orvik::library
