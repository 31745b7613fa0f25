#pragma once
// The imported text of a book as Proof & Fix edits it: the `source.epub` of a conversion folder or
// of a library book's folder, read into editable documents and written back whole.
//
// Blocks are what the page edits: the elements matching p, h1-h6, li, blockquote, figcaption, dt,
// dd, td, th, pre, div, span[data-orvik-run] that hold no other such element, in document order. A
// block is named by its trimmed text (`was`) and its occurrence among the blocks of its chapter
// with the same text, never by position.
//
// Beside `source.epub` the folder keeps `proof/`: `original.epub` (the text as imported, taken
// before the first change), `before_structure.epub` (before the last structure pass) and
// `dismissed.json` (the seam keys the user answered "Looks fine" to).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "epub.hpp"

namespace orvik::engine {

struct SourceChapter {
  std::string sid;          // the chapter id the page and runs use
  std::string manifest_id;
  std::string path;         // inside the archive
  std::unique_ptr<pugi::xml_document> doc;
  bool changed = false;
};

struct SourceBook {
  std::unique_ptr<ZipArchive> zip;
  EpubBook book;
  pugi::xml_document opf;
  std::vector<SourceChapter> chapters;  // the spine's XHTML documents, in order
  std::map<std::string, std::string> added;  // new entries: archive path -> text
  std::set<std::string> dropped;             // entries left out when written
  bool spine_changed = false;
  bool contents_changed = false;  // a chapter was renamed: the contents list is written again
};

// The folder that holds the book's `source.epub`: the library book's folder for an id, else the
// conversion folder as given. Exactly one of the two is non-empty.
Result<std::filesystem::path> proof_folder(const std::string& epub_id, const std::string& root);
std::filesystem::path library_root();

Result<SourceBook> load_source_book(const std::filesystem::path& epub);
// Writes the book with its changes to `target` (atomically).
Status save_source_book(SourceBook& b, const std::filesystem::path& target);

// Holds the folder's edit lock (flock) while it lives, so two runs never change one book at once.
class ProofLock {
 public:
  explicit ProofLock(const std::filesystem::path& dir);
  ~ProofLock();
  ProofLock(const ProofLock&) = delete;
  ProofLock& operator=(const ProofLock&) = delete;

 private:
  int fd_ = -1;
};

// Keeps `proof/original.epub` (the text as imported) before the first change.
Status keep_original(const std::filesystem::path& dir);

pugi::xml_node body_of(const pugi::xml_document& doc);
std::vector<pugi::xml_node> edit_blocks(const pugi::xml_node& root);
// An element's text content (script and style left out), and the same trimmed.
std::string node_text(const pugi::xml_node& n);
std::string block_was(const pugi::xml_node& n);
bool is_heading(const pugi::xml_node& n);
// The block named by its trimmed text and occurrence; empty when there is none.
pugi::xml_node find_block(const pugi::xml_document& doc, const std::string& was, std::int64_t occurrence);

std::string chapter_name(const SourceChapter& c);
void set_chapter_name(SourceChapter& c, const std::string& name);
std::string serialize_document(const pugi::xml_document& doc);
// The records the page reads: chapter_id, name, source_html, source_blocks, href.
Json chapter_records(const SourceBook& b);
std::size_t chapter_index(const SourceBook& b, const std::string& sid);

// Parses the page's inner HTML of a block (HTML, as the page's editor gives it) into `doc`'s
// element `into`, replacing its children. False when nothing readable came.
bool set_inner_html(pugi::xml_node into, const std::string& html);

// The manifest id and archive path of piece k of a cut.
using PiecePlace = std::function<std::pair<std::string, std::string>(std::size_t)>;
// Cuts chapter `index` into pieces starting at the given blocks (nodes of its document, in
// document order); with `leading` the text before the first start is a piece of its own. The
// pieces replace the chapter in the manifest and the spine. Titles, where given, name the pieces
// that begin at the starts. The number of pieces made; 0 when the starts cannot be cut at.
std::size_t cut_chapter(SourceBook& b, std::size_t index, const std::vector<pugi::xml_node>& starts, bool leading,
                 const std::vector<std::string>& titles, const PiecePlace& place_of);
// A manifest id made safe for a file name (the chapter id runs use).
std::string safe_sid(const std::string& id);
// The folder part of an archive path ("" or ending in "/").
std::string folder_of(const std::string& path);
// Joins chapter `index` into the one before it.
void join_chapter_into_previous(SourceBook& b, std::size_t index);
// A library book keeps the text of each chapter a run has reached in `chapters/source/<sid>.xhtml`
// beside its source.epub, and the comparison reads that copy before the book. After a correction
// the copies that exist follow the book, so that the screen opened again shows (and names its
// blocks by) the corrected text.
Status sync_source_copies(const SourceBook& b, const std::filesystem::path& dir);

// The seam key the page compares: the chapter id trimmed, U+001F, the last 120 UTF-16 units of
// the upper text (white space collapsed, then trimmed), U+001F, the first 120 of the lower text.
std::string seam_key(const std::string& chapter_id, const std::string& upper, const std::string& lower);
Json read_dismissed(const std::filesystem::path& dir);
Status write_dismissed(const std::filesystem::path& dir, const Json& keys);

}  // namespace orvik::engine
