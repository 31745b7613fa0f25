/*
 * Reads what runs leave in a book folder, and removes or copies some of it. Finished previews of
 * both kinds go through `read_preview_files`, where a `Layout` supplies the names that differ and
 * the first failure ends the read. The live readers look at files a run may still be writing, so
 * they turn what is missing or broken into null, false or an empty list. A copy out of the library
 * has two stages: `LibraryFileSource::open` settles which file is meant and keeps it open, and
 * `copy_to` reads that descriptor.
 */
#include "previews/preview_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "common/chapter_pack.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "db/paths.hpp"
#include "epub/archive.hpp"
#include "library/book_folder.hpp"

namespace orvik::previews {
namespace fs = std::filesystem;

namespace {

std::string os_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The file as UTF-8 text, or the system's description of why it cannot be read.
Result<std::string> read_text(const fs::path& path) {
  auto text = library::read_text_record(path);
  if (!text) return fail(text.error());
  // The record reader reports an absent file as an empty optional, not as an error; here it
  // becomes the system's "no such file" text.
  if (!*text) return fail(os_text(ENOENT));
  return std::move(**text);
}

// The file as text when it can be read whole as UTF-8; null otherwise.
Json text_or_null(const fs::path& path) {
  auto text = read_text(path);
  return text ? Json(std::move(*text)) : Json(nullptr);
}

// Tells only that the path leads to something, not that its content can be read. Links are
// followed, so a dangling one counts as absent.
bool status_readable(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// What differs between the two kinds of preview. For chapter "ch1" the right-hand text is
// `preview/chapters/ch1.xhtml` in one and `polish_preview/ch1.xhtml` in the other.
// `translated_html` is the right-hand key of a translation but the left-hand key of a polish.
struct Layout {
  const char* folder;     // under the book folder
  const char* left_name;  // the chapter before
  const char* left_key;
  const char* right_key;
  bool right_in_chapters;  // the chapter after lies in chapters/<sid>.xhtml, else <sid>.xhtml
};

constexpr Layout kTranslation{"preview", "source_chapter.xhtml", "original_html", "translated_html", true};
constexpr Layout kPolish{"polish_preview", "translated_chapter.xhtml", "translated_html", "polished_html", false};

// Summary key → record key, for the values copied as stored.
struct Copied {
  const char* record;
  const char* summary;
  // For a polish sample such a key is left out of the record altogether, not set to null.
  bool translation_only;
};
// The order of the rows has no effect on the reply, since the record is a sorted map.
constexpr Copied kCopied[] = {
    {"chapter_name", "preview_chapter_name", false},
    {"cost_usd", "cost_usd", false},
    {"glossary_mode", "glossary_mode", true},
    {"one_time_cost_usd", "one_time_cost_usd", false},
    {"preview_chapter_tokens", "preview_chapter_tokens", false},
    {"preview_toggles", "preview_toggles", true},
    {"selection_reason", "preview_selection_reason", false},
    {"total_book_tokens", "total_book_tokens", false},
    {"total_book_words", "total_book_words", false},
    {"translation_cost_usd", "translation_cost_usd", false},
    {"word_count", "preview_word_count", false},
};

}  // namespace

Status check_chapter_sid(std::string_view sid) {
  bool ok = !sid.empty() && sid.size() <= 300;
  for (char ch : sid) {
    // Explicit ranges keep the rule independent of the locale, and bytes outside ASCII match none
    // of them.
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    ok = ok && plain;
  }
  if (!ok) return fail(fmt::format("invalid chapter sid: {}", sid));
  return {};
}

Result<Json> read_preview_files(const fs::path& book, PreviewKind kind) {
  const Layout& l = kind == PreviewKind::Translation ? kTranslation : kPolish;
  fs::path folder = book / l.folder;
  fs::path summary_path = folder / "production_summary.json";
  // Tested apart from the read so that a missing summary gets a message naming the preview folder,
  // not the bare system text.
  if (!status_readable(summary_path)) return fail(fmt::format("{}/production_summary.json not found", l.folder));
  auto summary_text = read_text(summary_path);
  if (!summary_text) return fail(summary_text.error());
  auto summary = parse_strict(*summary_text);
  if (!summary) return fail(summary.error());
  const Json* sid_value = summary->is_object() && summary->contains("preview_chapter_sid") ? &(*summary)["preview_chapter_sid"] : nullptr;
  if (!sid_value || !sid_value->is_string()) return fail("preview_chapter_sid missing from summary");
  std::string sid = sid_value->get<std::string>();
  // Must come before the right-hand path is built, because the sid was read from a file and
  // becomes part of that path.
  if (auto st = check_chapter_sid(sid); !st) return fail(st.error());

  auto left = read_text(folder / l.left_name);
  if (!left) return fail(fmt::format("{}: {}", l.left_name, left.error()));
  fs::path right_path = l.right_in_chapters ? folder / "chapters" / (sid + ".xhtml") : folder / (sid + ".xhtml");
  auto right = read_text(right_path);
  if (!right) return fail(l.right_in_chapters ? fmt::format("chapters/{}.xhtml: {}", sid, right.error()) : fmt::format("{}.xhtml: {}", sid, right.error()));

  // Every key in ascending byte order.
  std::map<std::string, Json> record;
  for (const auto& c : kCopied) {
    if (c.translation_only && kind != PreviewKind::Translation) continue;
    const Json* v = summary->is_object() && summary->contains(c.summary) ? &(*summary)[c.summary] : nullptr;
    // A value the summary lacks is still listed, as null, so the page finds the same keys for each
    // preview of one kind.
    record[c.record] = v ? library::sorted_keys(*v) : Json(nullptr);
  }
  // Neither this key nor the two text keys occur in `kCopied`, so nothing copied above is
  // overwritten.
  record["chapter_sid"] = sid;
  record[l.left_key] = std::move(*left);
  record[l.right_key] = std::move(*right);
  Json out = Json::object();
  for (auto& [k, v] : record) out[k] = std::move(v);
  return out;
}

namespace {
Result<Json> read_for(const std::string& epub_id, PreviewKind kind) {
  auto root = db::library_root(db::kNoParent);
  if (!root) return fail(root.error());
  return read_preview_files(library::book_folder(*root, epub_id), kind);
}
}  // namespace

Result<Json> read_preview_content(const std::string& epub_id) { return read_for(epub_id, PreviewKind::Translation); }

namespace {
// A chapter's original as a run reads it: the entry of the book's source.epub that the run's
// `chapters/source_paths.json` names for the chapter id, or the copy under chapters/source/ that
// earlier runs kept of each chapter. Null when neither can be read as UTF-8 text.
Json source_chapter(const fs::path& book, const std::string& sid) {
  // The kept copy wins when both sources exist, and the archive is then not opened.
  if (Json copy = text_or_null(book / "chapters" / "source" / (sid + ".xhtml")); !copy.is_null()) return copy;
  auto listed = read_text(book / "chapters" / "source_paths.json");
  if (!listed) return nullptr;
  auto paths = parse_lenient(*listed);
  if (!paths || !paths->is_object()) return nullptr;
  // The list maps a chapter id to an entry name, as in {"ch1": "text/ch1.xhtml"}. An id that is
  // not listed, or whose value is not a string, gives null.
  auto at = paths->find(sid);
  if (at == paths->end() || !at->is_string()) return nullptr;
  auto zip = epub::Archive::open(book / "source.epub");
  if (!zip) return nullptr;
  auto index = zip->find(at->get_ref<const std::string&>());
  if (!index) return nullptr;
  auto entry = zip->open_entry(*index);
  if (!entry) return nullptr;
  auto text = epub::read_text_entry(*entry, epub::kDocumentCap);
  return text ? Json(std::move(*text)) : Json(nullptr);
}
}  // namespace

Json live_chapter_pair(const fs::path& book, const std::string& sid) {
  auto translated = TranslatedChapters::open(book);
  // The time is taken ahead of the text. Should the chapter be rewritten between the two, new text
  // goes out with an old time; the other order could pair old text with a new time and make it
  // look current.
  auto at = translated.written_at(sid);
  auto text = translated.read(sid);
  Json out = Json::object();
  out["sid"] = sid;
  out["source_html"] = source_chapter(book, sid);
  // JSON strings must be UTF-8, so text that is not valid counts as not there.
  out["translated_html"] = text && utf8_valid(*text) ? Json(std::move(*text)) : Json(nullptr);
  out["translated_mtime"] = at ? Json(*at) : Json(nullptr);
  return out;
}

Json load_polish_chapter_diff(const fs::path& folder, const std::string& sid) {
  Json changes = Json::array();
  Json name = nullptr;
  // The diff and the two flags below are independent: without a readable diff, `changes` stays an
  // empty array and the name null, yet `done` and `failed` are still reported.
  if (auto text = read_text(folder / (sid + ".polish_diff.json")))
    if (auto doc = parse_lenient(*text); doc && doc->is_object()) {
      if (auto it = doc->find("chapter_name"); it != doc->end() && it->is_string()) name = *it;
      if (auto it = doc->find("changes"); it != doc->end() && it->is_array()) changes = library::sorted_keys(*it);
    }
  Json out = Json::object();
  out["changes"] = std::move(changes);
  out["chapter_name"] = std::move(name);
  // Both flags rest on a file being present. With neither `<sid>.xhtml` nor `<sid>.failed.json`
  // there, both are false.
  out["done"] = status_readable(folder / (sid + ".xhtml"));
  out["failed"] = status_readable(folder / (sid + ".failed.json"));
  out["sid"] = sid;
  return out;
}

Status remove_preview_folder(const fs::path& book) {
  fs::path folder = book / "preview";
  struct stat st{};
  // `lstat` looks at the entry itself, so a link whose target is gone is still found and removed.
  // `remove_all` deletes a link, not what it points to.
  if (::lstat(folder.c_str(), &st) != 0) return {};
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return {};
}

namespace {
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}
}  // namespace

bool is_library_file(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  fs::path croot = canonical_or_same(root);
  if (croot.empty()) return false;
  // Canonical paths make the comparison one of real places: with root "/lib", "/lib/../etc/x"
  // becomes "/etc/x" and is refused, as is a link inside the library that leads out of it.
  return db::path_lies_under(canonical_or_same(path), croot);
}

// A missing file, one outside the root and one that is not a regular file all get the same
// message.
Result<LibraryFileSource> LibraryFileSource::open(const fs::path& root, const fs::path& path) {
  constexpr const char* kNotOurs = "that file is not Orvik's to copy";
  std::error_code ec;
  fs::path croot = canonical_or_same(root);
  fs::path cpath = fs::canonical(path, ec);
  if (ec || croot.empty() || !db::path_lies_under(cpath, croot)) return fail(kNotOurs);
  // The canonical path has no links left; opening it without following one keeps it that way.
  int fd = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(kNotOurs);
  struct stat st{};
  // The type is asked of the open descriptor, not of the path, so the file tested is the file that
  // will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // No object owns the descriptor yet, so it has to be closed by hand on this way out.
    return fail(kNotOurs);
  }
  return LibraryFileSource(fd, std::move(cpath));
}

// The moved-from object is left with -1, which its destructor skips; otherwise both would close
// the same descriptor.
LibraryFileSource::LibraryFileSource(LibraryFileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), canonical_(std::move(other.canonical_)) {}

LibraryFileSource::~LibraryFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Status LibraryFileSource::copy_to(const fs::path& dest) const {
  struct stat src{}, dst{};
  if (::fstat(fd_, &src) != 0) return fail(os_text(errno));
  std::error_code ec;
  // Two tests, because a hard link to the source has a different path but the same device and
  // inode. A destination that does not exist yet fails `stat` and counts as different.
  bool same = db::path_equals(fs::weakly_canonical(dest, ec), canonical_) ||
              (::stat(dest.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino);
  if (same) return fail("the destination is the file itself");
  // The whole file is gathered in memory before anything is written, so a read error midway leaves
  // the destination untouched.
  std::string bytes;
  char buf[65536];
  for (off_t off = 0;;) {
    // `pread` takes its own offset and leaves the descriptor's position alone, so each call copies
    // from the first byte. A file of 100000 bytes typically arrives as 65536, then 34464, then 0,
    // which ends the loop.
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n < 0) {
      // A signal interrupted the read before any data came; the same offset is tried again.
      if (errno == EINTR) continue;
      return fail(os_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return write_text_atomic(dest, bytes, StoreWriteOptions{.mode = 0644});
}

}  // namespace orvik::previews
