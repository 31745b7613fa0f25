#pragma once
// The translated chapters of a book folder. A run keeps its working copy of each chapter in one
// file, `chapters/translated.gz`, where every chapter is appended as a gzip member of its own
// (RFC 1952: the member's name is "<sid>.xhtml", its time when it was written, an extra field 'O','V' holds the member's length
// and the chapter's size, the CRC guards the text). Appending costs each chapter its compressed
// size and nothing more, where a file a chapter would cost a disk block each and the whole text.
// The newest whole member of a chapter is its text; a member cut short by a crash is left out (and
// cut off by the next writer), so a reader sees a chapter's old text or its new one, never a part.
// `zcat chapters/translated.gz` shows every chapter as written.
//
// Book folders written before the pack keep their chapters as `chapters/<sid>.xhtml`: readers take
// the pack's member first and else that file, so such folders read and resume as they did; writing
// a chapter into the pack removes its old file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik {

inline constexpr const char* kTranslatedPackName = "translated.gz";

// A text as a raw deflate stream (RFC 1951, no header) with the text's CRC-32 and size: what a ZIP
// entry of it holds.
struct DeflatedText {
  std::string data;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
};

// Deflates a text as the output book deflates its entries (zlib level 9 at the largest memory
// level, one stream), so that a chapter compressed once for the pack goes into the book as it is.
DeflatedText deflate_as_book(const std::string& text);

class TranslatedChapters {
 public:
  // The book folder's translated chapters as they stand now (a missing folder or pack: none but
  // the old files). The pack stays open, so what this lists is what it reads.
  static TranslatedChapters open(const std::filesystem::path& book_dir);
  // The same, given the chapters folder itself.
  static TranslatedChapters open_folder(const std::filesystem::path& chapters_dir);

  TranslatedChapters(TranslatedChapters&& o) noexcept;
  TranslatedChapters& operator=(TranslatedChapters&& o) noexcept;
  TranslatedChapters(const TranslatedChapters&) = delete;
  TranslatedChapters& operator=(const TranslatedChapters&) = delete;
  ~TranslatedChapters();

  // The chapter's translated XHTML; nullopt when it has none (or its member fails its check).
  std::optional<std::string> read(const std::string& sid) const;
  bool has(const std::string& sid) const;
  // Every chapter that has a translation, sorted by id.
  std::vector<std::string> ids() const;
  // The chapter's member as an entry of the output book holds it, without inflating it again:
  // when the pack's member was deflated as the book deflates (`deflate_as_book`; members written
  // before then are read through `read` only) and passes its check. nullopt otherwise.
  std::optional<DeflatedText> deflated(const std::string& sid) const;
  // The chapter's translated size in bytes (0 when it has none).
  std::uint64_t size(const std::string& sid) const;
  // When the chapter's translation was written (seconds since 1970), if it has one.
  std::optional<double> written_at(const std::string& sid) const;

 private:
  struct Member {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t text_size = 0;
    std::uint32_t mtime = 0;
    std::size_t header = 0;  // bytes before the compressed data
    bool as_book = false;    // deflated as the output book deflates
  };
  // The member's bytes, if they can be read whole.
  std::optional<std::string> raw(const Member& m) const;
  TranslatedChapters() = default;
  std::filesystem::path dir_;  // the chapters folder
  int fd_ = -1;
  std::map<std::string, Member> members_;
  std::map<std::string, std::uint64_t> files_;  // old-style chapters/<sid>.xhtml, with their sizes
};

// One chapter's translated text (convenience for a single read).
std::optional<std::string> read_translated_chapter(const std::filesystem::path& book_dir, const std::string& sid);

// Appends a chapter's translation to the book folder's pack (creating the chapters folder and the
// pack when missing) and removes the chapter's old-style file. Safe to call from several threads.
// `as_entry`, when given, gets the member's stream as an entry of the output book holds it (what
// `TranslatedChapters::deflated` reads back), so the writer need not read it again.
Status write_translated_chapter(const std::filesystem::path& book_dir, const std::string& sid, const std::string& text,
                                DeflatedText* as_entry = nullptr);

// Rewrites the pack with only the newest member of each chapter when superseded members take more
// than half of it (a book translated again chapter by chapter). Atomic: a temporary file renamed
// over the pack. Call when no run writes to the folder.
Status compact_translated_chapters(const std::filesystem::path& book_dir);

// One gzip member holding `text` under the name "<sid>.xhtml" (exposed for tests); `as_entry` as
// above.
std::string pack_member(const std::string& sid, const std::string& text, DeflatedText* as_entry = nullptr);

}  // namespace orvik
