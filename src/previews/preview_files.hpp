#pragma once
// What the previews read and write in a book folder `<library root>/<epub_id>/`: the results a
// one-chapter preview or polish sample leaves (`preview/`, `polish_preview/`), the chapter files
// a run writes as it goes (`chapters/`, `polish_chapters/`), the removal of `preview/` and the
// copy of a library file to where the user chose. The engine writes everything else.
//
// Records built here are maps: their keys come out in ascending byte order.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::previews {

// "invalid chapter sid: {}" unless 1 to 300 bytes, each an ASCII letter, digit, '-' or '_'. A sid
// becomes a file-name stem inside the book folder.
Status check_chapter_sid(std::string_view sid);

enum class PreviewKind { Translation, Polish };

// PreviewContent (translation preview) or PolishPreviewContent (polish sample) of one book
// folder: the chapter before and after and the summary's figures. The first missing or broken
// file ends the read with its message: summary, sid, left-hand text, right-hand text.
Result<Json> read_preview_files(const std::filesystem::path& book, PreviewKind kind);

// The same for the book of that id under the library root ("state_db_path has no parent").
// The id must have passed the book id rule.
Result<Json> read_preview_content(const std::string& epub_id);

// LiveChapterPair: the chapter's source and translation as written so far (null when not there)
// and the translation's modification time. Never fails.
Json live_chapter_pair(const std::filesystem::path& book, const std::string& sid);
// LivePolishDiff of the `polish_chapters` folder: done, failed, chapter name, changes. Never fails.
Json load_polish_chapter_diff(const std::filesystem::path& folder, const std::string& sid);

// Removes `preview/` of the book folder with all it holds; nothing to remove is success. A
// failure is the system's text alone.
Status remove_preview_folder(const std::filesystem::path& book);

// True only for an existing regular file (links followed) at any depth under the library root,
// compared component by component after both are made canonical.
bool is_library_file(const std::filesystem::path& root, const std::filesystem::path& path);

// The source of a copy, made canonical once and opened; the copy then reads that open file, so a
// path swapped after the check cannot redirect it.
class LibraryFileSource {
 public:
  // "that file is not Orvik's to copy" unless `path` is a library file.
  static Result<LibraryFileSource> open(const std::filesystem::path& root, const std::filesystem::path& path);
  LibraryFileSource(LibraryFileSource&& other) noexcept;
  LibraryFileSource& operator=(LibraryFileSource&&) = delete;
  ~LibraryFileSource();

  const std::filesystem::path& canonical() const { return canonical_; }
  // The bytes written to `dest`, replacing what is there, through a sibling file and a rename.
  // Refused when `dest` is the source itself. Failures are the system's text.
  Status copy_to(const std::filesystem::path& dest) const;

 private:
  LibraryFileSource(int fd, std::filesystem::path canonical) : fd_(fd), canonical_(std::move(canonical)) {}
  int fd_ = -1;
  std::filesystem::path canonical_;
};

}  // namespace orvik::previews
