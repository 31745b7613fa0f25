#pragma once
// The book folder `<library root>/<epub_id>/` and the small readers every library command shares.
// The engine writes the folder; these readers never write and never fail: a missing, unreadable or
// malformed file is simply absent.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::library {

// "invalid epub_id: {}" for anything but 12 characters of 0-9 and a-f.
Status check_epub_id(std::string_view id);

// The book folder under the library root; the id must have passed check_epub_id.
std::filesystem::path book_folder(const std::filesystem::path& root, std::string_view epub_id);

// The file read whole and parsed as one JSON document; nullopt when missing, unreadable or invalid.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Only the named top-level members of the file's object (the whole text is still checked to be
// valid JSON): a cheaper read for lists over many folders. nullopt as read_json_file gives it.
std::optional<Json> read_json_members(const std::filesystem::path& path, std::initializer_list<std::string_view> keys);

// Members of a parsed document, absent unless the document is an object holding the key with a
// value of the expected kind.
const Json* member(const std::optional<Json>& doc, std::string_view key);
const Json* member(const Json* obj, std::string_view key);
std::optional<std::string> text_member(const std::optional<Json>& doc, std::string_view key);
std::optional<std::string> text_member(const Json* obj, std::string_view key);
std::optional<double> number_member(const std::optional<Json>& doc, std::string_view key);
// The text trimmed of Unicode white space; absent when empty after trimming.
std::optional<std::string> trimmed_text_member(const std::optional<Json>& doc, std::string_view key);
// A non-empty object or array.
bool non_empty_object(const Json* v);
bool non_empty_array(const Json* v);

// A value passed on whole: every object's keys in ascending byte order.
Json sorted_keys(const Json& v);

// True when the text contains "(Polished)" exactly.
bool has_polished_marker(std::string_view text);
// A polished copy's file name: valid UTF-8, ends with ".epub" and carries the marker.
bool is_polished_copy_name(std::string_view name);

struct PolishedCopies {
  std::uint32_t count = 0;
  std::optional<std::string> newest;  // full path of the newest copy
};
PolishedCopies find_polished_copies(const std::filesystem::path& folder);

// The same count kept while a caller walks the folder itself: each entry in listing order.
class PolishedCopyCounter {
 public:
  void consider(const std::filesystem::directory_entry& entry);
  PolishedCopies result() const;

 private:
  std::uint32_t count_ = 0;
  std::optional<std::filesystem::file_time_type> newest_time_;
  std::filesystem::path newest_;
};

// Whole seconds since 1970 of `source.epub`'s last write; "" when missing or before 1970.
std::string source_epub_mtime(const std::filesystem::path& folder);

// Sum of the sizes of the `.xhtml` entries of a `chapters` folder (sizes as listed).
std::uint64_t sum_chapter_sizes(const std::filesystem::path& chapters_folder);

// `translatable_chapters` of a translation summary (0 when absent), lowered to `total_chapters`.
std::uint64_t translatable_chapter_counts(const std::optional<Json>& summary);

// A record file read whole as UTF-8 text: nullopt when it does not exist; otherwise the system's
// description of the failure ("Permission denied (os error 13)"; bytes that are not UTF-8 say so).
Result<std::optional<std::string>> read_text_record(const std::filesystem::path& path);

}  // namespace orvik::library
