/*
 * Turns a stored book into chapters whose blocks can be named, changed and written back, and keeps
 * the user's edits in one JSON file per pass. load_book gathers the texts of the chapters asked
 * for; BlockDoc parses one such text into a tree and keeps three parallel vectors over it: node,
 * trimmed text and occurrence. An edit reaches its block through text and occurrence, so
 * place_chapter_edits looks it up with find before storing it. set_inner and add_beside change the
 * tree but not the vectors, so text and find keep answering for the document as it was opened.
 */
#include "oneshot/compare_book.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "blocks.hpp"
#include "common/atomic_store.hpp"
#include "common/chapter_pack.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "html_reader.hpp"
#include "markup_depth.hpp"
#include "text_encoding.hpp"
#include "xhtml_writer.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// Drops a namespace prefix and lowers the case, so "xhtml:P" and "p" compare equal whichever
// reader built the tree.
std::string local_name(const pugi::xml_node& n) {
  std::string name = n.name();
  if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

bool is_block_element(const pugi::xml_node& n) {
  static const std::set<std::string> names{"p",  "h1",         "h2", "h3", "h4", "h5", "h6", "li",  "blockquote",
                                           "figcaption", "dt", "dd", "td", "th", "pre", "div"};
  if (n.type() != pugi::node_element) return false;
  std::string name = local_name(n);
  if (names.count(name)) return true;
  // The attribute only has to be present; its value is not read, so an empty one counts too.
  return name == "span" && n.attribute("data-orvik-run");
}

// Elements whose text the page's sanitiser drops before it reads a block.
bool is_dropped(const std::string& name) {
  return name == "script" || name == "style" || name == "noscript" || name == "template" || name == "iframe" ||
         name == "object" || name == "embed";
}

// Post-order walk: a block is pushed once its subtree is known to hold no other block.
bool collect_blocks(const pugi::xml_node& node, std::vector<pugi::xml_node>& out) {
  bool contains = false;
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element || is_dropped(local_name(child))) continue;
    bool inner = collect_blocks(child, out);
    if (is_block_element(child)) {
      // A div holding loose text beside a p gives only the p, so the loose text belongs to no
      // block.
      if (!inner) out.push_back(child);
      contains = true;
    }
    // Passes the finding up through elements that are not blocks themselves: a p inside a section
    // inside a div still keeps the div off the list.
    contains = contains || inner;
  }
  return contains;
}

// Text nodes are joined with nothing between them, so "one" and "two" parted only by a line break
// element read as "onetwo".
void append_text(const pugi::xml_node& node, std::string& out) {
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    else if (child.type() == pugi::node_element && !is_dropped(local_name(child))) append_text(child, out);
  }
}

// Searches depth first and returns a null node when there is no body; callers test for that.
pugi::xml_node find_body(const pugi::xml_node& root) {
  for (auto n : root.children()) {
    if (n.type() != pugi::node_element) continue;
    if (local_name(n) == "body") return n;
    if (auto b = find_body(n)) return b;
  }
  return {};
}

void strip_ids(pugi::xml_node n) {
  n.remove_attribute("id");
  for (auto c : n.children())
    if (c.type() == pugi::node_element) strip_ids(c);
}

// An HTML fragment read into `holder`'s children: as XML first (entities made numeric), else by
// the tolerant HTML reader.
bool read_fragment(const std::string& html, pugi::xml_document& holder, pugi::xml_node& parent) try {
  // The wrapper gives the fragment a single root, so bare text or several top-level nodes still
  // parse as XML; parent then points at the wrapper, and its children are the fragment. parent
  // lives only as long as holder.
  std::string wrapped = "<r xmlns=\"http://www.w3.org/1999/xhtml\">" + normalize_entities(html) + "</r>";
  if (load_markup(holder, wrapped, pugi::parse_default | pugi::parse_ws_pcdata)) {
    parent = holder.first_child();
    return true;
  }
  // Clears what the failed XML attempt may have left before the second reader fills the same
  // document.
  holder.reset();
  std::string page = "<html><body><div id=\"orvik-fragment\">" + html + "</div></body></html>";
  if (!read_html_document(page, holder)) return false;
  auto body = find_body(holder);
  if (!body) return false;
  parent = body.find_child_by_attribute("id", "orvik-fragment");
  return static_cast<bool>(parent);
} catch (const MarkupTooDeep&) {
  return false;
}

std::optional<std::string> decoded(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return decode_document(*bytes).utf8;
}

std::optional<fs::path> newest_polished_epub(const fs::path& dir) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  // A folder that cannot be opened gives no entries, hence no result. Among equal write times the
  // first one met stays.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file(ec) || !name.ends_with(".epub") || name.find("(Polished)") == std::string::npos) continue;
    auto t = e.last_write_time(ec);
    if (!best || t > best_time) best = e.path(), best_time = t;
  }
  return best;
}

// Looks at an element before its descendants, in document order, so an h2 standing ahead of the h1
// is the one returned.
pugi::xml_node first_named(const pugi::xml_node& root, const std::set<std::string>& names) {
  for (auto n : root.children()) {
    if (n.type() != pugi::node_element) continue;
    if (names.count(local_name(n))) return n;
    if (auto f = first_named(n, names)) return f;
  }
  return {};
}

std::string chapter_name(const std::optional<std::string>& source, const ChapterRef& ref) {
  if (source) {
    if (auto doc = BlockDoc::open(*source)) {
      std::string label = doc->label();
      if (!label.empty()) return label;
    }
  }
  return fs::path(ref.path).filename().string();
}

}  // namespace

std::string trimmed(const std::string& s) { return std::string(trim_unicode(s)); }

bool valid_pass(const std::string& pass) { return pass == kPassTranslate || pass == kPassPolish; }

std::unique_ptr<BlockDoc> BlockDoc::open(const std::string& xhtml) {
  std::unique_ptr<BlockDoc> d(new BlockDoc());
  std::string text = normalize_entities(xhtml);
  try {
    auto ok = load_markup(d->doc_, text, pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                             pugi::parse_ws_pcdata);
    // Markup that parses as XML but has no body also goes to the HTML reader, which gets the text
    // as it came in, without the entity rewriting.
    if (!ok || !find_body(d->doc_)) {
      d->doc_.reset();
      if (!read_html_document(xhtml, d->doc_) || !find_body(d->doc_)) return nullptr;
    }
  } catch (const MarkupTooDeep&) {
    return nullptr;  // as an unreadable chapter
  }
  d->collect();
  return d;
}

void BlockDoc::collect() {
  blocks_.clear();
  texts_.clear();
  occurrences_.clear();
  collect_blocks(find_body(doc_), blocks_);
  std::map<std::string, std::size_t> seen;
  for (const auto& b : blocks_) {
    std::string t;
    append_text(b, t);
    texts_.push_back(trimmed(t));
    // Stores the count before raising it: the texts "Yes", "No", "Yes" get the occurrences 0, 0,
    // 1. Blocks with empty text are counted in the same way.
    occurrences_.push_back(seen[texts_.back()]++);
  }
}

// Both parts must match exactly, so the caller trims the text first. With the texts "Yes", "No",
// "Yes", the pair ("Yes", 1) gives index 2.
std::optional<std::size_t> BlockDoc::find(const std::string& was, std::size_t occurrence) const {
  for (std::size_t i = 0; i < texts_.size(); ++i)
    if (texts_[i] == was && occurrences_[i] == occurrence) return i;
  return std::nullopt;
}

bool BlockDoc::set_inner(std::size_t i, const std::string& html) {
  pugi::xml_document holder;
  pugi::xml_node parent;
  // The fragment is read before any child is removed, so a failed read leaves the block as it was.
  // The index is not checked and must be below size().
  if (!read_fragment(html, holder, parent)) return false;
  auto block = blocks_[i];
  while (block.first_child()) block.remove_child(block.first_child());
  // The nodes belong to holder, which is destroyed on return, so they are copied into this
  // document.
  for (auto c : parent.children()) block.append_copy(c);
  return true;
}

// The copy is not entered in blocks_, and the stored handles still point at their own nodes, so
// indexes stay usable while copies are added beside many blocks.
void BlockDoc::add_beside(std::size_t i, const BlockDoc& other, std::size_t j, bool before) {
  auto target = blocks_[i];
  auto parent = target.parent();
  auto copy = before ? parent.insert_copy_before(other.blocks_[j], target) : parent.insert_copy_after(other.blocks_[j], target);
  strip_ids(copy);
  copy.append_attribute("class").set_value("orvik-original");
}

std::string BlockDoc::inner_html(std::size_t i) const {
  std::string out;
  for (auto c : blocks_[i].children()) write_xhtml(out, c);
  return out;
}

std::string BlockDoc::label() const {
  for (const auto& names : {std::set<std::string>{"h1", "h2", "h3", "h4", "h5", "h6"}, std::set<std::string>{"title"}}) {
    if (auto n = first_named(doc_, names)) {
      std::string t;
      append_text(n, t);
      // Only the first heading is tried: if it is empty, the title is next, not a later heading.
      if (!trimmed(t).empty()) return trimmed(t);
    }
  }
  return "";
}

std::string BlockDoc::serialize() const {
  std::string out;
  for (auto c : doc_.children()) write_xhtml(out, c);
  return out;
}

// The pointer leads into the chapters vector and lasts only until that vector is changed or
// destroyed.
const BookChapter* BookFiles::chapter(const std::string& chapter_id) const {
  for (const auto& c : chapters)
    if (c.ref.sid == chapter_id) return &c;
  return nullptr;
}

fs::path book_folder(const std::string& epub_id) {
  // The id is checked before it becomes part of a path, so nothing on disk is looked up for one
  // that breaks the rule.
  if (!is_epub_id(epub_id)) throw std::runtime_error(fmt::format("invalid epub_id: {}", epub_id));
  auto root = db::library_root(db::kNoParent);
  if (!root) throw std::runtime_error(root.error());
  fs::path dir = *root / epub_id;
  std::error_code ec;
  if (!fs::is_regular_file(dir / "source.epub", ec)) throw std::runtime_error("This book is not in the library any more.");
  return dir;
}

BookFiles load_book(const std::string& epub_id, const std::set<std::string>& only) {
  BookFiles b;
  b.dir = book_folder(epub_id);
  auto zip = ZipArchive::open(b.dir / "source.epub");
  if (!zip) throw std::runtime_error(fmt::format("could not open the book: {}", zip.error()));
  b.zip = std::move(*zip);
  auto epub = read_epub(*b.zip);
  if (!epub) throw std::runtime_error(fmt::format("could not read the book: {}", epub.error()));
  b.epub = std::move(*epub);

  std::unique_ptr<ZipArchive> polished_zip;
  std::error_code ec;
  bool polish_dir = fs::is_directory(b.dir / "polish_chapters", ec);
  if (auto p = newest_polished_epub(b.dir)) {
    // A polished EPUB that does not open is passed over without an error; chapters can still come
    // from polish_chapters.
    if (auto z = ZipArchive::open(*p)) polished_zip = std::move(*z);
  }
  auto translated = TranslatedChapters::open(b.dir);
  for (const auto& ref : spine_chapters(b.epub)) {
    BookChapter ch;
    ch.ref = ref;
    // Set ahead of the filter, so a translation of a chapter outside the selection still counts.
    if (translated.has(ref.sid)) b.any_translated = true;
    if (!only.empty() && !only.count(ref.sid)) {
      // Nothing is read for a chapter outside the selection, so an open polished EPUB or an
      // existing chapter file is enough to call the book polished; a selected chapter must yield
      // text.
      if (polished_zip || (polish_dir && fs::exists(b.dir / "polish_chapters" / (ref.sid + ".xhtml"), ec))) b.polished = true;
      b.chapters.push_back(std::move(ch));
      continue;
    }
    // The extracted copy wins; the EPUB entry is read and decoded to UTF-8 only when that file
    // gives nothing.
    ch.source = read_file(b.dir / "chapters" / "source" / (ref.sid + ".xhtml"));
    if (!ch.source) ch.source = decoded(b.zip->read(ref.path));
    ch.translated = translated.read(ref.sid);
    if (polish_dir) ch.polished = read_file(b.dir / "polish_chapters" / (ref.sid + ".xhtml"));
    if (!ch.polished && polished_zip) ch.polished = decoded(polished_zip->read(ref.path));
    if (ch.polished) b.polished = true;
    ch.name = chapter_name(ch.source, ref);
    b.chapters.push_back(std::move(ch));
  }
  return b;
}

fs::path edits_path(const fs::path& dir, const std::string& pass) { return dir / ("edits_" + pass + ".json"); }

// Text that does not parse, or is not an object, is also read as no edits, so callers can index
// the result by chapter.
Json read_saved_edits(const fs::path& dir, const std::string& pass) {
  auto text = read_file(edits_path(dir, pass));
  if (!text) return Json::object();
  auto j = parse_lenient(*text);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

void write_saved_edits(const fs::path& dir, const std::string& pass, const Json& edits) {
  if (auto st = write_json_store(edits_path(dir, pass), edits); !st)
    throw std::runtime_error(fmt::format("could not store the edits: {}", st.error()));
}

// Changes only the saved object in memory; storing it is up to the caller.
Json place_chapter_edits(Json& saved, const BookChapter& ch, const std::string& pass, const Json& blocks) {
  if (!blocks.is_array()) throw std::runtime_error("the edits are not a list of paragraphs");
  const auto& machine = ch.of_pass(pass);
  // Without machine text, or when it cannot be opened, doc stays null and every edit of the list
  // ends up unmatched.
  std::unique_ptr<BlockDoc> doc = machine ? BlockDoc::open(*machine) : nullptr;
  Json accepted = Json::array(), unmatched = Json::array(), kept = Json::object();
  std::set<std::size_t> named;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& e = blocks[i];
    auto was = e.is_object() ? json_str(e.value("was", Json())) : std::nullopt;
    auto html = e.is_object() ? json_str(e.value("html", Json())) : std::nullopt;
    // An edit without an occurrence means the first block with that text.
    auto occ = e.is_object() ? json_u64(e.value("occurrence", Json(0))) : std::nullopt;
    std::optional<std::size_t> at;
    if (doc && was && html && occ) at = doc->find(trimmed(*was), *occ);
    if (!at || named.count(*at)) {
      unmatched.push_back(Json{{"index", i}, {"was", was ? Json(*was) : Json(nullptr)}});
      continue;
    }
    named.insert(*at);
    accepted.push_back(i);
    // Keys keep the position in the list sent: if the second of three edits is unmatched, the keys
    // are "0" and "2".
    kept[std::to_string(i)] = Json{{"was", doc->text(*at)}, {"html", *html}, {"occurrence", doc->occurrence(*at)}};
  }
  // The list replaces all earlier edits of the chapter, so an empty or wholly unmatched one
  // removes its entry.
  if (kept.empty()) saved.erase(ch.ref.sid);
  else saved[ch.ref.sid] = kept;
  return Json{{"accepted", accepted}, {"unmatched", unmatched}};
}

// Accepts JSON of whatever type; checking its shape is left to the user of the result, as
// place_chapter_edits does for its list.
Json read_staged_json(const std::string& path, const char* what) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error(fmt::format("could not read {}", what));
  auto j = parse_lenient(*text);
  if (!j) throw std::runtime_error(fmt::format("{} are not valid JSON", what));
  return *j;
}

}  // namespace orvik::engine
