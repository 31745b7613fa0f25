/*
 * Answers questions about a book file: its language, size, chapter images and assessment, and also
 * loads a picture as a data URL. A book is named either by an absolute path, checked by
 * check_absolute_path, or by a library id, which library_book_epub turns into a path under the
 * library root. The reading itself is left to the epub helpers, and the assessment to a one-shot
 * sidecar run. Failures return as messages in the Result.
 */
#include "import/book_opening.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "db/paths.hpp"
#include "epub/readers.hpp"

namespace orvik::import {

namespace fs = std::filesystem;

namespace {

// The id is checked before it is joined to the root, because a path part such as ".." or an
// absolute path could lead out of the library. Whether the file exists is not checked here.
Result<fs::path> library_book_epub(const std::string& epub_id) {
  if (!is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
  auto root = db::library_root(db::kNoParentDirectory);
  if (!root) return fail(root.error());
  return *root / epub_id / "source.epub";
}

}  // namespace

// A relative path would depend on the process's working directory, so it is refused.
Status check_absolute_path(std::string_view path) {
  if (path.empty() || !fs::path(path).is_absolute()) return fail(fmt::format("not an absolute path: {}", path));
  return {};
}

Result<Json> read_epub_language(const std::string& epub_path) {
  if (auto st = check_absolute_path(epub_path); !st) return fail(st.error());
  auto name = epub::detect_epub_language(epub_path);
  if (!name) return fail(name.error());
  // An undetected language is a success with null, distinct from a failure to read the book.
  return *name ? Json(**name) : Json(nullptr);
}

Result<Json> read_epub_stats(const std::string& epub_path) {
  if (auto st = check_absolute_path(epub_path); !st) return fail(st.error());
  auto stats = epub::count_content_documents(epub_path);
  if (!stats) return fail(stats.error());
  Json j = Json::object();
  j["chapter_count"] = stats->chapter_count;
  j["total_chapter_chars"] = stats->total_chapter_chars;
  return j;
}

// A non-empty root takes precedence and epub_id is then ignored; the root must pass
// is_conversion_folder before anything under it is opened. With an empty root the book comes from
// the library.
Result<Json> read_chapter_images(const std::string& root, const std::string& epub_id,
                                 const std::vector<std::string>& hrefs) {
  fs::path epub;
  if (!root.empty()) {
    if (!db::is_conversion_folder(root)) return fail("not a folder Orvik may read");
    epub = fs::path(root) / "source.epub";
  } else {
    auto p = library_book_epub(epub_id);
    if (!p) return fail(p.error());
    epub = *p;
  }
  auto images = epub::collect_chapter_images(epub, hrefs);
  if (!images) return fail(images.error());
  Json map = Json::object();
  for (auto& [href, url] : images->images) map[href] = std::move(url);
  Json j = Json::object();
  j["images"] = std::move(map);
  j["skipped"] = images->skipped;
  return j;
}

Result<Json> read_picture_data_url(const std::string& path) {
  // Judged by the file name alone, before the path check and before the file is opened.
  if (!epub::has_picture_extension(path)) return fail("that file is not a picture");
  if (auto st = check_absolute_path(path); !st) return fail(st.error());
  auto pic = epub::read_picture_file(path, epub::image_mime_type(path));
  if (!pic) return fail(pic.error());
  Json j = Json::object();
  j["data_url"] = std::move(pic->data_url);
  j["name"] = std::move(pic->name);
  return j;
}

// Unset and true give the same command, with the path as its one argument; only an explicit false
// adds the flag.
sidecar::OneShot assess_run(const std::string& epub_path, std::optional<bool> skip_boilerplate) {
  sidecar::OneShot run;
  run.subcommand = "assess";
  run.args = {epub_path};
  if (skip_boilerplate && !*skip_boilerplate) run.args.push_back("--no-skip-boilerplate");
  return run;
}

Task<Result<Json>> run_assess(std::string epub_path, std::optional<bool> skip_boilerplate) {
  // The assessment is for the page only (a long book's is about a megabyte): passed on unread.
  sidecar::OneShotOptions options;
  options.pass_through = true;
  auto run = sidecar::run_oneshot_async(assess_run(epub_path, skip_boilerplate), std::move(options));
  co_return co_await std::move(run);
}

Task<Result<Json>> assess_epub(std::string epub_path, std::optional<bool> skip_boilerplate) {
  if (auto st = check_absolute_path(epub_path); !st) co_return fail(st.error());
  auto run = run_assess(std::move(epub_path), skip_boilerplate);
  co_return co_await std::move(run);
}

// Checks for the file first, so a missing book gives a message naming its id instead of a sidecar
// error. Any failure of stat is reported as not found.
Result<std::string> assessed_book_path(const std::string& epub_id) {
  auto epub = library_book_epub(epub_id);
  if (!epub) return fail(epub.error());
  struct stat st;
  if (::stat(epub->c_str(), &st) != 0) return fail(fmt::format("source.epub not found for {}", epub_id));
  return utf8_lossy(epub->native());
}

Task<Result<Json>> assess_book(std::string epub_id, std::optional<bool> skip_boilerplate) {
  // The lookup touches the disk, so it runs on the blocking pool, with its own copy of the id.
  auto find = [epub_id] { return assessed_book_path(epub_id); };
  auto path = co_await on_blocking(std::move(find));
  if (!path) co_return fail(path.error());
  auto run = run_assess(std::move(*path), skip_boilerplate);
  co_return co_await std::move(run);
}

}  // namespace orvik::import
