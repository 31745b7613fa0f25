// The library's commands. Each checks its arguments on the task, derives the library root from
// the state database path, and does its file and database work as one job on the blocking pool.
#include "library/commands.hpp"

#include <filesystem>
#include <functional>

#include "common/panic.hpp"
#include "common/runtime.hpp"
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
using app::Args;
using app::CallContext;
using app::RunMode;

namespace {

// Runs fn on the blocking pool and waits for it; a job that dies answers its failure text.
template <class F>
Result<Json> blocking(F fn) {
  auto fut = Runtime::get().blocking(std::move(fn));
  try {
    return fut.get();
  } catch (...) {
    return fail(log_current_exception());
  }
}

Result<Json> null_or(const Status& s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

// The checked book id and its folder under the library root.
struct Book {
  std::string id;
  fs::path folder;
};

Result<Book> book_arg(const Args& a, const char* no_parent = db::kNoParent) {
  std::string id = a.str("epubId");
  if (auto s = check_epub_id(id); !s) return fail(s.error());
  auto root = db::library_root(no_parent);
  if (!root) return fail(root.error());
  return Book{id, book_folder(*root, id)};
}

// A redaction built once per call: the key store is read once, not once per text.
std::function<std::string(std::string_view)> log_redaction() {
  auto keys = diagnostics::stored_key_values(keychain::load_key_store_lenient());
  auto who = diagnostics::current_identity();
  return [keys = std::move(keys), who = std::move(who)](std::string_view text) {
    return diagnostics::redact_with(text, keys, who);
  };
}

void add_text_record(app::CommandTable& t, const char* name, const TextRecord& record) {
  t.add(name, RunMode::Task, [&record](const Args& a, CallContext&) -> Result<Json> {
    auto book = book_arg(a, db::kNoParentDirectory);
    if (!book) return fail(book.error());
    return blocking([b = *book, &record] { return read_text_record_of(b.folder, b.id, record); });
  });
}

}  // namespace

void register_library_commands(app::CommandTable& t) {
  t.add("list_library", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> {
    fs::path db = db::state_db_path();
    return blocking([db] { return build_library(db); });
  });

  t.add("get_book_details", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto book = book_arg(a);
    if (!book) return fail(book.error());
    return blocking([b = *book]() -> Result<Json> { return build_book_details(b.folder, b.id); });
  });

  t.add("get_book_cover", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto book = book_arg(a);
    if (!book) return fail(book.error());
    return blocking([b = *book] { return read_book_cover(b.folder); });
  });

  t.add("delete_book", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto book = book_arg(a);
    if (!book) return fail(book.error());
    fs::path db = db::state_db_path();
    return blocking([b = *book, db]() -> Result<Json> {
      // Removing the folder under a running engine would leave its run writing into nothing.
      if (book_has_running_work(db, b.id)) return fail(kBookBusy);
      return null_or(remove_book_folder(b.folder));
    });
  });

  t.add("set_book_rating", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string id = a.str("epubId");
    std::string phase = a.str("phase");
    std::string rating = a.str("rating");
    if (auto s = check_epub_id(id); !s) return fail(s.error());
    if (auto s = check_rating_word(rating); !s) return fail(s.error());
    if (auto s = check_phase(phase); !s) return fail(s.error());
    auto root = db::library_root(db::kNoParent);
    if (!root) return fail(root.error());
    return blocking([store = *root / kRatingsFile, folder = book_folder(*root, id), phase, id, rating] {
      return null_or(rate_book(store, folder, phase, id, rating, db::now_seconds()));
    });
  });

  t.add("clear_book_rating", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string id = a.str("epubId");
    std::string phase = a.str("phase");
    if (auto s = check_epub_id(id); !s) return fail(s.error());
    if (auto s = check_phase(phase); !s) return fail(s.error());
    // Like setting: without a library root there is no store to change.
    auto root = db::library_root(db::kNoParent);
    if (!root) return fail(root.error());
    return blocking([store = *root / kRatingsFile, id, phase] {
      return null_or(clear_book_rating_entry(store, id, phase));
    });
  });

  t.add("get_stats", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> {
    fs::path db = db::state_db_path();
    return blocking([db]() -> Result<Json> { return to_json(build_stats(db)); });
  });

  t.add("get_polishable_books", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> {
    auto root = db::library_root(db::kNoParentDirectory);
    if (!root) return fail(root.error());
    return blocking([r = *root] { return read_book_entries(r.empty() ? fs::path(".") : r); });
  });

  t.add("list_series_seeds", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> {
    auto root = db::library_root(db::kNoParentDirectory);
    if (!root) return Json::array();
    return blocking([r = *root]() -> Result<Json> { return load_series_seeds(r); });
  });

  t.add("get_series_merge", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto book = book_arg(a, db::kNoParentDirectory);
    if (!book) return fail(book.error());
    return blocking([b = *book] { return read_series_merge(b.folder, b.id); });
  });

  add_text_record(t, "get_translate_prompt", kTranslatePrompt);
  add_text_record(t, "get_polish_prompt", kPolishPrompt);
  add_text_record(t, "get_glossary", kGlossary);
  add_text_record(t, "get_glossary_occurrences", kGlossaryOccurrences);
  add_text_record(t, "get_preview_glossary", kPreviewGlossary);

  t.add("get_exchange_log", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string id = a.str("epubId");
    if (auto s = check_log_book_id(id); !s) return fail(s.error());
    auto root = db::library_root(db::kNoParentDirectory);
    if (!root) return fail(root.error());
    return blocking([path = *root / id / "exchange_log.jsonl"] { return read_exchange_log(path, log_redaction()); });
  });

  t.add("get_critic_log", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto book = book_arg(a, db::kNoParent);
    if (!book) return fail(book.error());
    return blocking([b = *book]() -> Result<Json> { return read_critic_report(b.folder); });
  });
}

}  // namespace orvik::library
