#pragma once
// A translated book as Compare & Edit sees it: its chapters in reading order in up to three
// versions (original, translation, polished text), the paragraphs ("blocks") of each version, and
// the user's saved edits of each pass, which live beside the machine's text and are only applied
// when a file is built.
//
// Blocks are the elements p, h1-h6, li, blockquote, figcaption, dt, dd, td, th, pre, div and
// span[data-orvik-run] that hold no other such element, in document order, as the page reads
// them. A block is named by its machine text (text content, trimmed) and its occurrence (how many
// earlier blocks of the same chapter and version carry the same text), never by its position.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/json.hpp"
#include "epub.hpp"

namespace orvik::engine {

// One chapter's XHTML opened for reading and changing its blocks.
class BlockDoc {
 public:
  // nullptr when neither the XML nor the HTML reader finds a body.
  static std::unique_ptr<BlockDoc> open(const std::string& xhtml);

  std::size_t size() const { return blocks_.size(); }
  const std::string& text(std::size_t i) const { return texts_[i]; }
  std::size_t occurrence(std::size_t i) const { return occurrences_[i]; }
  // The block named by (machine text, occurrence), if any.
  std::optional<std::size_t> find(const std::string& was, std::size_t occurrence) const;
  // Replaces a block's content with an HTML fragment as the page writes it; false (nothing
  // changed) when the fragment cannot be read.
  bool set_inner(std::size_t i, const std::string& html);
  // Puts a copy of `other` block (from another document) before or after block i; the copy loses
  // its ids so the document keeps unique ones.
  void add_beside(std::size_t i, const BlockDoc& other, std::size_t j, bool before);
  std::string inner_html(std::size_t i) const;
  // The first heading's text, else the title element's; may be empty.
  std::string label() const;
  std::string serialize() const;

 private:
  BlockDoc() = default;
  void collect();
  pugi::xml_document doc_;
  std::vector<pugi::xml_node> blocks_;
  std::vector<std::string> texts_;
  std::vector<std::size_t> occurrences_;
};

// A fragment's text as the page trims it: Unicode white space removed at both ends.
std::string trimmed(const std::string& s);

inline constexpr const char* kPassTranslate = "translate";
inline constexpr const char* kPassPolish = "polish";
bool valid_pass(const std::string& pass);

struct BookChapter {
  ChapterRef ref;
  std::string name;
  std::optional<std::string> source;      // XHTML
  std::optional<std::string> translated;  // machine text
  std::optional<std::string> polished;    // machine text
  // The pass's machine text ("translate": translation, "polish": polished text).
  const std::optional<std::string>& of_pass(const std::string& pass) const {
    return pass == kPassPolish ? polished : translated;
  }
};

struct BookFiles {
  std::filesystem::path dir;
  std::unique_ptr<ZipArchive> zip;  // source.epub
  EpubBook epub;
  std::vector<BookChapter> chapters;
  bool polished = false;
  bool any_translated = false;  // some chapter has a translation, read or not
  const BookChapter* chapter(const std::string& chapter_id) const;
};

// The book folder of a library book, checked (id rule, folder and source.epub present). Throws
// with the message for the user.
std::filesystem::path book_folder(const std::string& epub_id);
// Reads every chapter of the book in its three versions. Polished chapters are read from
// `polish_chapters/<sid>.xhtml`, else from the newest "(Polished)" EPUB in the folder. With `only`
// not empty, the chapters outside it are listed by their reference alone (no text, no name).
BookFiles load_book(const std::string& epub_id, const std::set<std::string>& only = {});

// Saved edits of one pass: { safe_id: { "0": {was, html, occurrence}, ... } } in
// `<book>/edits_<pass>.json`; an absent file is no edits.
std::filesystem::path edits_path(const std::filesystem::path& dir, const std::string& pass);
Json read_saved_edits(const std::filesystem::path& dir, const std::string& pass);
void write_saved_edits(const std::filesystem::path& dir, const std::string& pass, const Json& edits);

// Checks a list of BlockEdit against the pass's machine text of a chapter; the accepted ones are
// stored as the chapter's edits (keys = positions in the list sent). Answers {accepted, unmatched}.
// An edit whose (was, occurrence) matches no block, or names a block an earlier edit of the list
// already names, is unmatched.
Json place_chapter_edits(Json& saved, const BookChapter& ch, const std::string& pass, const Json& blocks);

// Reads a staged JSON file; throws with `what` when it cannot be read or parsed.
Json read_staged_json(const std::string& path, const char* what);

}  // namespace orvik::engine
