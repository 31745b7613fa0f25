/*
 * Gives the library commands their shared view of a book folder: path building, tolerant JSON
 * reads, counts of polished copies, sizes and times. The JSON readers load the whole text and then
 * parse it in full or scan it for named top-level members. The member helpers take the resulting
 * optional as it is, so a missing file and a missing key both end as an absent value and lookups
 * can be chained without checks. read_text_record differs: it reports failures other than a
 * missing file as errors.
 */
#include "library/book_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/chapter_pack.hpp"
#include "common/ids.hpp"
#include "common/panic.hpp"
#include "common/utf8.hpp"
#include "db/json_scan.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

Status check_epub_id(std::string_view id) {
  if (!is_epub_id(id)) return fail(fmt::format("invalid epub_id: {}", id));
  return {};
}

fs::path book_folder(const fs::path& root, std::string_view epub_id) { return root / std::string(epub_id); }


std::optional<Json> read_json_file(const fs::path& path) {
  auto text = db::read_small_file(path);
  if (!text) return std::nullopt;
  return parse_lenient(*text);
}

namespace {

// Pairs slot i of found with the i-th key, so both must have the same order and length. The values
// are moved out, which leaves found spent, and keys without a value are left out of the object.
Json object_of(std::vector<std::optional<Json>>& found, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  std::size_t i = 0;
  for (auto key : keys) {
    auto& v = found[i++];
    if (v) out[std::string(key)] = std::move(*v);
  }
  return out;
}

}  // namespace

std::optional<Json> read_json_members(const fs::path& path, std::initializer_list<std::string_view> keys) {
  auto text = db::read_small_file(path);
  if (!text) return std::nullopt;
  auto found = db::scan_top_level(*text, keys);
  if (!found) return std::nullopt;
  return object_of(*found, keys);
}

std::optional<Json> read_json_fields(const fs::path& path, std::initializer_list<std::string_view> keys) {
  auto text = db::read_small_file(path);
  // The depth test runs before the scan because a successful scan returns at once and never
  // reaches the full parser.
  if (!text || json_too_deep(*text)) return std::nullopt;
  if (auto found = db::scan_top_level(*text, keys)) return object_of(*found, keys);
  // Not an object, or not JSON: the full parser tells which.
  return parse_lenient(*text);
}

void name_reader_thread() { set_thread_name("library-read"); }

const Json* member(const Json* obj, std::string_view key) {
  // Accepting null lets lookups be nested: member(member(doc, "a"), "b") is null when "a" is
  // missing.
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

const Json* member(const std::optional<Json>& doc, std::string_view key) {
  return doc ? member(&*doc, key) : nullptr;
}

std::optional<std::string> text_member(const Json* obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> text_member(const std::optional<Json>& doc, std::string_view key) {
  return doc ? text_member(&*doc, key) : std::nullopt;
}

std::optional<double> number_member(const std::optional<Json>& doc, std::string_view key) {
  const Json* v = member(doc, key);
  return v ? json_f64(*v) : std::nullopt;
}

std::optional<std::string> trimmed_text_member(const std::optional<Json>& doc, std::string_view key) {
  auto t = text_member(doc, key);
  if (!t) return std::nullopt;
  auto trimmed = trim_unicode(*t);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool non_empty_object(const Json* v) { return v && v->is_object() && !v->empty(); }
bool non_empty_array(const Json* v) { return v && v->is_array() && !v->empty(); }

Json sorted_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  // Pointers into v avoid copying each key for the sort; they stay valid because v is not changed
  // here.
  std::vector<const std::string*> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const auto* k : keys) out[*k] = sorted_keys(v.at(*k));
  return out;
}

bool has_polished_marker(std::string_view text) { return text.find("(Polished)") != std::string_view::npos; }

bool is_polished_copy_name(std::string_view name) {
  return utf8_valid(name) && name.size() >= 5 && name.ends_with(".epub") && has_polished_marker(name);
}

void PolishedCopyCounter::consider(const fs::directory_entry& entry) {
  if (!is_polished_copy_name(entry.path().filename().string())) return;
  std::error_code ec;
  auto t = entry.last_write_time(ec);
  // A copy whose time cannot be read is left out of the count as well.
  if (ec) return;
  ++count_;
  // Only a strictly later time replaces the newest, so on a tie the entry met first stays.
  if (!newest_time_ || t > *newest_time_) {
    newest_time_ = t;
    newest_ = entry.path();
  }
}

PolishedCopies PolishedCopyCounter::result() const {
  PolishedCopies out;
  out.count = count_;
  if (newest_time_) out.newest = utf8_lossy(newest_.string());
  return out;
}

PolishedCopies find_polished_copies(const fs::path& folder) {
  PolishedCopyCounter counter;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the copies counted so far; a folder that cannot be opened
    // gives a count of zero.
    if (ec) break;
    counter.consider(*it);
  }
  return counter.result();
}

std::string source_epub_mtime(const fs::path& folder) {
  struct stat st{};
  // stat follows links, so a linked source.epub gives the time of its target.
  if (::stat((folder / "source.epub").c_str(), &st) != 0) return "";
  if (st.st_mtim.tv_sec < 0) return "";
  return std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
}

std::uint64_t sum_chapter_sizes(const fs::path& chapters_folder) {
  std::uint64_t sum = 0;
  auto translated = TranslatedChapters::open_folder(chapters_folder);
  for (const auto& sid : translated.ids()) sum += translated.size(sid);
  return sum;
}

std::uint64_t translatable_chapter_counts(const std::optional<Json>& summary) {
  std::uint64_t r = 0;
  if (const Json* t = member(summary, "translatable_chapters"))
    if (auto n = json_u64(*t)) r = *n;
  // With 12 translatable and 10 total the result is 10; a missing or unreadable total leaves 12.
  if (const Json* t = member(summary, "total_chapters"))
    if (auto n = json_u64(*t); n && *n < r) r = *n;
  return r;
}

Result<std::optional<std::string>> read_text_record(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal before any bytes arrived is simply repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a 64 KiB read may end in the middle of a character.
  if (!utf8_valid(text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

}  // namespace orvik::library
