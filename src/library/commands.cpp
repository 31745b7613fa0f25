// The library's commands. Each checks its arguments on the task, derives the library root from
// the state database path, and does its file and database work as one job on the blocking pool.
#include "library/commands.hpp"

#include <filesystem>

#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "db/connection.hpp"
#include "db/locations.hpp"
#include "library/book_folder.hpp"
#include "library/details.hpp"
#include "library/listing.hpp"
#include "library/ratings.hpp"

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

Result<Book> book_arg(const Args& a) {
  std::string id = a.str("epubId");
  if (auto s = check_epub_id(id); !s) return fail(s.error());
  auto root = db::library_root(db::kNoParent);
  if (!root) return fail(root.error());
  return Book{id, book_folder(*root, id)};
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
}

}  // namespace orvik::library
