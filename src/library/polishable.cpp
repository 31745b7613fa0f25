/*
 * Lists the books that can be polished: real folders named by a book id that hold the source EPUB,
 * some translated chapter text and a production summary. read_book_entries checks these from the
 * directory alone, without the state database, then builds a record from meta.json and the
 * summary. Each record travels with a SortKey until the sort is done, and the key is then dropped.
 */
#include "library/polishable.hpp"

#include <algorithm>
#include <vector>

#include "common/chapter_pack.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "library/book_folder.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

namespace {

// A document whose file cannot be read or parsed reads as an empty object.
Json object_or_empty(const fs::path& path) {
  auto doc = read_json_file(path);
  return doc ? std::move(*doc) : Json::object();
}

// A value of another type becomes null instead of being passed on, so a reader of the record meets
// text or null; the two helpers below do the same for numbers and flags.
Json text_or_null(const Json& doc, const char* key) {
  const Json* v = member(&doc, key);
  return v && v->is_string() ? *v : Json(nullptr);
}
Json number_or_null(const Json& doc, const char* key) {
  const Json* v = member(&doc, key);
  auto n = v ? json_f64(*v) : std::nullopt;
  return n ? Json(*n) : Json(nullptr);
}
Json flag_or_null(const Json& doc, const char* key) {
  const Json* v = member(&doc, key);
  return v && v->is_boolean() ? *v : Json(nullptr);
}

bool has_xhtml(const fs::path& chapters) {
  std::error_code ec;
  // On failure file_size returns the largest value, which is above 0, so the `!ec` test is what
  // rejects a missing pack. An empty pack falls through to the folder's own chapters.
  if (fs::file_size(chapters / kTranslatedPackName, ec) > 0 && !ec) return true;
  return !TranslatedChapters::open_folder(chapters).ids().empty();
}

// Dated books first, by their upload text (bytes, newest first); the undated ones after them by
// the source's modification time, compared as numbers.
struct SortKey {
  std::optional<std::string> uploaded;
  // -1 stands for no known time and sorts behind later times.
  long long mtime = -1;
};

bool newer(const SortKey& a, const SortKey& b) {
  if (a.uploaded && b.uploaded) return *a.uploaded > *b.uploaded;
  // True here when exactly one of the two has a date, and the dated one goes first. Two undated
  // books are equal at this point and go on to the times.
  if (a.uploaded != b.uploaded) return a.uploaded.has_value();
  return a.mtime > b.mtime;
}

}  // namespace

Result<Json> read_book_entries(const fs::path& root) {
  std::error_code ec;
  // A library folder that does not exist is an empty list, not an error.
  if (!fs::exists(root, ec)) return Json::array();
  fs::directory_iterator it(root, ec);
  if (ec) return fail(ec.message());
  std::vector<std::pair<SortKey, Json>> books;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::string id = it->path().filename().string();
    if (!is_epub_id(id)) continue;
    std::error_code fec;
    // is_directory follows links, so the second test is what keeps a linked folder out.
    if (!it->is_directory(fec) || it->is_symlink(fec)) continue;
    const fs::path folder = it->path();
    if (!fs::exists(folder / "source.epub", fec)) continue;
    if (!has_xhtml(folder / "chapters")) continue;
    if (!fs::exists(folder / "production_summary.json", fec)) continue;

    Json meta = object_or_empty(folder / "meta.json");
    Json summary = object_or_empty(folder / "production_summary.json");
    auto cover = text_member(&meta, "cover");
    std::optional<Json> summary_doc(summary);
    std::uint64_t chapters = 0;
    // The translatable count wins whenever its key is present; total_chapters is consulted only
    // without it.
    if (member(&summary, "translatable_chapters")) chapters = translatable_chapter_counts(summary_doc);
    else if (const Json* t = member(&summary, "total_chapters")) chapters = json_u64(*t).value_or(0);

    Json e = Json::object();
    e["epub_id"] = id;
    // An untitled book shows its id, and a missing author is empty text, not null.
    e["title"] = text_member(&meta, "title").value_or(id);
    e["author"] = text_member(&meta, "author").value_or("");
    e["has_cover"] = cover.has_value();
    e["cover_path"] = cover ? Json(utf8_lossy((folder / *cover).string())) : Json(nullptr);
    e["polish_output_exists"] = find_polished_copies(folder).count > 0;
    e["uploaded_at"] = text_or_null(meta, "uploaded_at");
    e["target_language"] = text_or_null(meta, "target_language");
    e["chapter_count"] = static_cast<std::uint32_t>(chapters);
    e["total_chapter_chars"] = sum_chapter_sizes(folder / "chapters");
    // Missing keys are written as null, so the records share one set of keys.
    for (const char* k : {"kind", "model", "model_label", "mode", "mode_label", "glossary_mode", "glossary_label"})
      e[k] = text_or_null(summary, k);
    for (const char* k : {"started_at", "finished_at", "cost_usd", "translate_temperature"}) e[k] = number_or_null(summary, k);
    for (const char* k : {"include_colophon", "bilingual"}) e[k] = flag_or_null(summary, k);

    SortKey key{text_member(&meta, "uploaded_at"), -1};
    // The source's time is looked up for undated books only; an empty answer must not reach stoll,
    // which throws on it.
    if (!key.uploaded) {
      auto m = source_epub_mtime(folder);
      key.mtime = m.empty() ? -1 : std::stoll(m);
    }
    books.emplace_back(std::move(key), std::move(e));
  }
  std::stable_sort(books.begin(), books.end(), [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  Json out = Json::array();
  for (auto& [k, e] : books) out.push_back(std::move(e));
  return out;
}

}  // namespace orvik::library
