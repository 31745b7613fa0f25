#pragma once
// The book folder `<library root>/<epub_id>/` and the small readers every library command shares.
// The engine writes the folder; these readers never write and never fail: a missing, unreadable or
// malformed file is simply absent.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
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

// The named members as read_json_file would give them: nullopt when the file is missing, invalid
// or nested too deep; an object of the members present otherwise. Where the file holds valid JSON
// that is not an object, the whole parsed value (so a caller can still tell it was readable).
std::optional<Json> read_json_fields(const std::filesystem::path& path, std::initializer_list<std::string_view> keys);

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

// Names the calling thread "library-read".
void name_reader_thread();

// Whole seconds since 1970 of `source.epub`'s last write; "" when missing or before 1970.
std::string source_epub_mtime(const std::filesystem::path& folder);

// Sum of the sizes of the `.xhtml` entries of a `chapters` folder (sizes as listed).
std::uint64_t sum_chapter_sizes(const std::filesystem::path& chapters_folder);

// `translatable_chapters` of a translation summary (0 when absent), lowered to `total_chapters`.
std::uint64_t translatable_chapter_counts(const std::optional<Json>& summary);

// A record file read whole as UTF-8 text: nullopt when it does not exist; otherwise the system's
// description of the failure ("Permission denied (os error 13)"; bytes that are not UTF-8 say so).
Result<std::optional<std::string>> read_text_record(const std::filesystem::path& path);

// Runs `read(i)` for every i below `count` on a few threads when there are many (a large library is
// thousands of small files). Each call must only write its own slot. A fault in a reader ends the
// walk as it would on one thread: rethrown once all have joined.
template <class Read>
void read_folders_in_parallel(std::size_t count, Read read) {
  std::atomic<std::size_t> next{0};
  std::mutex fault_mu;
  std::exception_ptr fault;
  auto reader = [&](bool helper) {
    if (helper) name_reader_thread();
    try {
      for (std::size_t i = next++; i < count; i = next++) read(i);
    } catch (...) {
      next = count;
      std::lock_guard lk(fault_mu);
      if (!fault) fault = std::current_exception();
    }
  };
  const std::size_t helpers = count < 64 ? 0 : 3;
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(reader, true);
    reader(false);
  }  // joins
  if (fault) std::rethrow_exception(fault);
}

}  // namespace orvik::library
