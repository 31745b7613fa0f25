/*
 * Loads an EPUB into parsed chapter trees, lets callers change them in memory and writes the
 * result as a new archive. load_source_book fills a SourceBook with the open archive, the package
 * tree and the readable spine chapters; cutting, joining and renaming then change those trees and
 * record what happened in flags and in the added and dropped paths. save_source_book reads these
 * records to decide which files to write, so a change that sets none of them is lost. Block lookup
 * rests on one rule for what a block is, and the remaining helpers keep the lock, the first copy
 * and the dismissed list in a `proof` folder.
 */
#include "oneshot/source_book.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fmt/format.h>

#include "blocks.hpp"
#include "common/atomic_store.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "html_reader.hpp"
#include "markup_depth.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/text.hpp"
#include "text_encoding.hpp"
#include "xhtml_writer.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// parse_full keeps comments, the doctype and the XML declaration, and parse_ws_pcdata keeps text
// made only of white space. Without them a chapter would lose these parts when it is written back.
constexpr unsigned kParse = pugi::parse_full | pugi::parse_ws_pcdata;
// Marks a name that was set by set_chapter_name; chapter_name prefers it to headings and the
// title.
constexpr const char* kNameMeta = "orvik-chapter-name";

// A span counts as a block only when it carries the data-orvik-run attribute; ordinary spans are
// inline text.
bool is_block_name(const pugi::xml_node& n) {
  static const std::set<std::string> names{"p",  "h1",  "h2",         "h3", "h4", "h5", "h6", "li", "blockquote",
                                           "figcaption", "dt", "dd", "td", "th", "pre", "div"};
  if (n.type() != pugi::node_element) return false;
  std::string ln = local_name(n);
  if (names.count(ln)) return true;
  return ln == "span" && n.attribute("data-orvik-run");
}

// Looks at all depths, so a div around a section around a paragraph holds a block.
bool holds_block(const pugi::xml_node& n) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && (is_block_name(c) || holds_block(c))) return true;
  return false;
}

// Gathers the innermost blocks in document order: a blockquote with two paragraphs gives the two
// paragraphs, not the blockquote. Text that stands directly in an element beside its blocks
// belongs to no block.
void collect_blocks(const pugi::xml_node& n, std::vector<pugi::xml_node>& out) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string ln = local_name(c);
    if (ln == "script" || ln == "style" || ln == "template" || ln == "noscript") continue;
    if (is_block_name(c) && !holds_block(c))
      out.push_back(c);
    else
      collect_blocks(c, out);
  }
}

// Adds the text of all descendants in document order, with nothing put between elements: `a<br/>b`
// gives `ab`.
void append_text(const pugi::xml_node& n, std::string& out) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_element) {
      std::string ln = local_name(c);
      if (ln == "script" || ln == "style") continue;
      append_text(c, out);
    }
  }
}

pugi::xml_node head_of(const pugi::xml_document& doc) {
  for (auto n : doc.document_element().children())
    if (n.type() == pugi::node_element && std::strcmp(local_name(n), "head") == 0) return n;
  return {};
}

// Returns null when neither reading yields a body or the markup is nested too deeply;
// load_source_book then leaves the chapter out of its list.
std::unique_ptr<pugi::xml_document> parse_chapter(const std::string& bytes) {
  auto doc = std::make_unique<pugi::xml_document>();
  std::string text = normalize_entities(decode_document(bytes).utf8);
  try {
    if (load_markup(*doc, text, kParse, pugi::encoding_utf8) && body_of(*doc)) return doc;
    // A chapter that is not well-formed XML is edited as its HTML reading.
    if (read_html_document(text, *doc) && body_of(*doc)) return doc;
  } catch (const MarkupTooDeep&) {
    // Left in the book as it is, as an unreadable chapter is.
  }
  return nullptr;
}

// Keeps the closing slash, so a file name can be appended directly: `OEBPS/text/a.xhtml` gives
// `OEBPS/text/`, and a path without a slash gives an empty string.
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Both paths are counted from the archive's root: from `OEBPS/` to `OEBPS/text/a.xhtml` gives
// `text/a.xhtml`.
std::string relative_href(const std::string& from_dir, const std::string& to_path) {
  return fs::path(to_path).lexically_relative(fs::path(from_dir.empty() ? "." : from_dir)).generic_string();
}

pugi::xml_node opf_child(const pugi::xml_document& opf, const char* name) {
  for (auto n : opf.document_element().children())
    if (n.type() == pugi::node_element && std::strcmp(local_name(n), name) == 0) return n;
  return {};
}

// The contents list written fresh from the chapters, once the spine changed.
void rewrite_contents(SourceBook& b, std::map<std::string, std::string>& replaced) {
  std::vector<std::pair<std::string, std::string>> entries;  // (path, name)
  for (const auto& c : b.chapters) {
    if (b.book.nav_path && c.path == *b.book.nav_path) continue;
    auto blocks = edit_blocks(body_of(*c.doc));
    // A chapter whose blocks are all empty, such as a page with only a picture, gets no entry in
    // the contents.
    bool text = std::any_of(blocks.begin(), blocks.end(), [](auto& n) { return !block_was(n).empty(); });
    if (text) entries.emplace_back(c.path, chapter_name(c));
  }
  if (b.book.nav_path) {
    // The navigation document may itself be a spine chapter. Its loaded tree must then be changed,
    // because save_source_book writes that tree and would overwrite a separately parsed copy.
    auto it = std::find_if(b.chapters.begin(), b.chapters.end(), [&](auto& c) { return c.path == *b.book.nav_path; });
    std::unique_ptr<pugi::xml_document> own;
    pugi::xml_document* nav = nullptr;
    if (it != b.chapters.end()) {
      nav = it->doc.get();
      it->changed = true;
    } else if (auto text = b.zip->read(*b.book.nav_path)) {
      own = parse_chapter(*text);
      nav = own.get();
    }
    if (nav) {
      pugi::xml_node toc;
      for (auto x : nav->select_nodes("//*[local-name()='nav']")) {
        std::string type = x.node().attribute("epub:type").value();
        // The first nav is taken as a fallback, and a later one whose type contains `toc` replaces
        // it.
        if (type.find("toc") != std::string::npos || !toc) toc = x.node();
      }
      if (toc) {
        // Only the lists are removed, so a heading inside the nav stays. The new list is flat,
        // with one entry for each chapter.
        while (auto ol = toc.find_child([](pugi::xml_node n) { return std::strcmp(local_name(n), "ol") == 0; }))
          toc.remove_child(ol);
        auto ol = toc.append_child("ol");
        std::string from = dir_of(*b.book.nav_path);
        for (const auto& [path, name] : entries) {
          auto a = ol.append_child("li").append_child("a");
          a.append_attribute("href") = relative_href(from, path).c_str();
          a.append_child(pugi::node_pcdata).set_value(name.c_str());
        }
        // A tree that was parsed only here has to be stored now; a spine chapter is written later
        // through its `changed` flag.
        if (own) replaced[*b.book.nav_path] = serialize_document(*own);
      }
    }
  }
  // The NCX of older readers, when the book has one.
  for (const auto& item : b.book.manifest) {
    if (item.media_type != "application/x-dtbncx+xml") continue;
    auto text = b.zip->read(item.path);
    pugi::xml_document ncx;
    if (!text || !load_markup(ncx, *text, kParse)) continue;
    auto map = ncx.select_node("//*[local-name()='navMap']").node();
    if (!map) continue;
    while (auto p = map.first_child()) map.remove_child(p);
    std::string from = dir_of(item.path);
    int order = 1;
    for (const auto& [path, name] : entries) {
      auto np = map.append_child("navPoint");
      np.append_attribute("id") = fmt::format("np-{}", order).c_str();
      // The increment comes after the id was built from the same number, so id and playOrder
      // agree: np-1 has order 1.
      np.append_attribute("playOrder") = order++;
      np.append_child("navLabel").append_child("text").append_child(pugi::node_pcdata).set_value(name.c_str());
      np.append_child("content").append_attribute("src") = relative_href(from, path).c_str();
    }
    std::string out;
    write_xhtml(out, ncx);
    replaced[item.path] = out;
  }
}

// Decodes UTF-8 by the lead byte: C3 A9 has length 2 and gives (3 << 6) | 0x29 = 0xE9. The bound
// on the inner loop keeps a sequence cut off at the end from reading past the text.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// White space collapsed to single blanks, cut to `units` UTF-16 units from the end or the start,
// then trimmed.
std::string key_part(const std::string& text, std::size_t units, bool from_end) {
  std::vector<char32_t> cps;
  bool sp = false;
  // White space is only remembered here and written as one blank before the next character, so a
  // run of any length counts as one unit.
  for (char32_t c : code_points(text)) {
    if (is_unicode_white_space(c)) {
      sp = true;
    } else {
      if (sp) cps.push_back(U' ');
      sp = false;
      cps.push_back(c);
    }
  }
  if (sp) cps.push_back(U' ');
  std::size_t total = 0;
  // Characters above U+FFFF take two UTF-16 units.
  for (char32_t c : cps) total += c > 0xFFFF ? 2 : 1;
  std::size_t begin = 0, end = cps.size();
  if (total > units) {
    // Whole characters are dropped until at least `drop` units are gone, so a two-unit character
    // is never split and the result may be one unit short. With 3 units from the end, `ab  cd`
    // collapses to `ab cd`, loses 2 units and is trimmed to `cd`.
    std::size_t drop = total - units, n = 0;
    if (from_end) {
      while (begin < cps.size() && n < drop) n += cps[begin++] > 0xFFFF ? 2 : 1;
    } else {
      while (end > 0 && n < drop) n += cps[--end] > 0xFFFF ? 2 : 1;
    }
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, cps[i]);
  return std::string(trim_unicode(out));
}

}  // namespace

// Makes an id usable as a file name, as sync_source_copies does: `ch.1` becomes `ch_1`, and an
// empty id becomes `chapter`.
std::string safe_sid(const std::string& id) {
  std::string sid;
  for (char c : id) sid.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
  return sid.empty() ? "chapter" : sid;
}

std::string folder_of(const std::string& path) { return dir_of(path); }

// Book folders lie beside the state database, each under its epub id.
fs::path library_root() {
  fs::path db = db::state_db_path();
  return db.parent_path();
}

// Exactly one of the two arguments must be given; the comparison refuses both and neither. Either
// way the folder is returned only if it holds a source.epub.
Result<fs::path> proof_folder(const std::string& epub_id, const std::string& root) {
  if (epub_id.empty() == root.empty()) return fail("give either a book or a conversion folder");
  if (!epub_id.empty()) {
    if (!is_epub_id(epub_id)) return fail(fmt::format("invalid epub_id: {}", epub_id));
    fs::path dir = library_root() / epub_id;
    std::error_code ec;
    if (!fs::is_regular_file(dir / "source.epub", ec)) return fail(fmt::format("The book {} is not in the library.", epub_id));
    return dir;
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(root) / "source.epub", ec)) return fail("This folder holds no source.epub.");
  return fs::path(root);
}

// Takes an exclusive lock on `proof/.lock` and waits while another holder has it. O_CLOEXEC keeps
// the descriptor from passing to a program started with exec, which would otherwise hold the lock
// on.
ProofLock::ProofLock(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "proof", ec);
  fd_ = ::open((dir / "proof" / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
}

// Closing the descriptor releases the lock; the lock file itself stays for the next holder.
ProofLock::~ProofLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Copies the book only the first time, so later calls keep the state before the first change. It
// must run before source.epub is overwritten.
Status keep_original(const fs::path& dir) {
  std::error_code ec;
  fs::path original = dir / "proof" / "original.epub";
  if (fs::is_regular_file(original, ec)) return {};
  fs::create_directories(dir / "proof", ec);
  return copy_file_atomic(dir / "source.epub", original);
}

// Gives a null node when the root has no body child; parse_chapter refuses such documents, so
// loaded chapters have one.
pugi::xml_node body_of(const pugi::xml_document& doc) {
  for (auto n : doc.document_element().children())
    if (n.type() == pugi::node_element && std::strcmp(local_name(n), "body") == 0) return n;
  return {};
}

// A null root gives an empty list, so callers can pass the result of body_of unchecked.
std::vector<pugi::xml_node> edit_blocks(const pugi::xml_node& root) {
  std::vector<pugi::xml_node> out;
  if (root) collect_blocks(root, out);
  return out;
}

std::string node_text(const pugi::xml_node& n) {
  std::string out;
  append_text(n, out);
  return out;
}

// The text by which find_block recognizes a block: trimmed at both ends, with the white space
// inside left as it is.
std::string block_was(const pugi::xml_node& n) { return std::string(trim_unicode(node_text(n))); }

bool is_heading(const pugi::xml_node& n) {
  std::string ln = local_name(n);
  return ln.size() == 2 && ln[0] == 'h' && ln[1] >= '1' && ln[1] <= '6';
}

// Occurrences count from 0 among blocks with the same text: for three `* * *` blocks, occurrence 1
// is the second. The counter moves only on a match, and an occurrence beyond the last gives a null
// node.
pugi::xml_node find_block(const pugi::xml_document& doc, const std::string& was, std::int64_t occurrence) {
  std::int64_t seen = 0;
  for (auto n : edit_blocks(body_of(doc)))
    if (block_was(n) == was && seen++ == occurrence) return n;
  return {};
}

// Tries the name that was set, then the first heading with text, then the title, and last the file
// name without its extension. A set name is returned even when it is empty.
std::string chapter_name(const SourceChapter& c) {
  if (auto head = head_of(*c.doc)) {
    for (auto m : head.children())
      if (std::strcmp(local_name(m), "meta") == 0 && std::string(m.attribute("name").value()) == kNameMeta)
        return m.attribute("content").value();
  }
  for (auto n : edit_blocks(body_of(*c.doc)))
    if (is_heading(n)) {
      std::string t = collapse_ws(block_was(n));
      if (!t.empty()) return t;
    }
  if (auto head = head_of(*c.doc))
    if (auto title = head.find_child([](pugi::xml_node n) { return std::strcmp(local_name(n), "title") == 0; })) {
      std::string t = collapse_ws(node_text(title));
      if (!t.empty()) return t;
    }
  return fs::path(c.path).stem().string();
}

// Writes the name to both the marker and the title, creating the head and either element when
// absent. The headings in the body are not touched.
void set_chapter_name(SourceChapter& c, const std::string& name) {
  pugi::xml_node head = head_of(*c.doc);
  if (!head) head = c.doc->document_element().prepend_child("head");
  pugi::xml_node meta;
  for (auto m : head.children())
    if (std::strcmp(local_name(m), "meta") == 0 && std::string(m.attribute("name").value()) == kNameMeta) meta = m;
  if (!meta) {
    meta = head.append_child("meta");
    meta.append_attribute("name") = kNameMeta;
    meta.append_attribute("content");
  }
  meta.attribute("content").set_value(name.c_str());
  auto title = head.find_child([](pugi::xml_node n) { return std::strcmp(local_name(n), "title") == 0; });
  // The title's old children go first, or the new name would be added to the old one.
  if (!title) title = head.prepend_child("title");
  while (title.first_child()) title.remove_child(title.first_child());
  title.append_child(pugi::node_pcdata).set_value(name.c_str());
  c.changed = true;
}

std::string serialize_document(const pugi::xml_document& doc) {
  std::string out;
  // A declaration kept from the source is written with the tree; adding another would make the XML
  // malformed.
  if (!doc.first_child() || doc.first_child().type() != pugi::node_declaration)
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  write_xhtml(out, doc);
  return out;
}

// The navigation document is listed too, but with 0 source blocks whatever text it holds.
Json chapter_records(const SourceBook& b) {
  Json list = Json::array();
  for (const auto& c : b.chapters) {
    std::size_t blocks = 0;
    bool nav = b.book.nav_path && c.path == *b.book.nav_path;
    if (!nav)
      for (auto n : edit_blocks(body_of(*c.doc)))
        if (!block_was(n).empty()) ++blocks;
    Json r = Json::object();
    r["chapter_id"] = c.sid;
    r["name"] = chapter_name(c);
    r["source_html"] = serialize_document(*c.doc);
    r["source_blocks"] = blocks;
    r["href"] = c.path;
    list.push_back(std::move(r));
  }
  return list;
}

// Returns the number of chapters when the id is not found, so callers must compare before
// indexing.
std::size_t chapter_index(const SourceBook& b, const std::string& sid) {
  for (std::size_t i = 0; i < b.chapters.size(); ++i)
    if (b.chapters[i].sid == sid) return i;
  return b.chapters.size();
}

// Fails only when the archive, the book's structure or its package document cannot be read; a
// single unreadable chapter does not stop the load. The chapter list can therefore be shorter than
// the spine, and its indexes are not spine positions.
Result<SourceBook> load_source_book(const fs::path& epub) {
  SourceBook b;
  auto zip = ZipArchive::open(epub);
  if (!zip) return fail("The book could not be opened: " + zip.error());
  b.zip = std::move(*zip);
  auto book = read_epub(*b.zip);
  if (!book) return fail("The book could not be read: " + book.error());
  b.book = std::move(*book);
  auto opf = b.zip->read(b.book.opf_path);
  if (!opf || !load_markup(b.opf, *opf, kParse)) return fail("The book's package document cannot be read.");
  for (const auto& ref : spine_chapters(b.book)) {
    SourceChapter c;
    c.sid = ref.sid;
    c.path = ref.path;
    // cut_chapter and join_chapter_into_previous find the chapter's manifest and spine entries by
    // this id.
    if (const ManifestItem* it = b.book.item(b.book.spine[ref.spine_index].idref)) c.manifest_id = it->id;
    auto text = b.zip->read(ref.path);
    if (text) c.doc = parse_chapter(*text);
    if (!c.doc) continue;  // nothing readable: left in the book as it is, never shown
    b.chapters.push_back(std::move(c));
  }
  return b;
}

Status save_source_book(SourceBook& b, const fs::path& target) {
  std::map<std::string, std::string> replaced = b.added;
  // Has to come before the chapters are serialized below, because it may change the navigation
  // chapter's tree and mark it as changed.
  if (b.spine_changed || b.contents_changed) rewrite_contents(b, replaced);
  if (b.spine_changed) {
    std::string out;
    write_xhtml(out, b.opf);
    replaced[b.book.opf_path] = out;
  }
  // Paths in `added` hold empty text until this loop fills them from their chapters.
  for (auto& c : b.chapters)
    if (c.changed || b.added.count(c.path)) replaced[c.path] = serialize_document(*c.doc);
  return write_epub(*b.zip, replaced, b.dropped, target);
}

Status sync_source_copies(const SourceBook& b, const fs::path& dir) {
  for (const auto& c : b.chapters) {
    fs::path copy = dir / "chapters" / "source" / (c.sid + ".xhtml");
    std::error_code ec;
    // Only copies that already exist are refreshed; none are created. Equal text is skipped, so an
    // unchanged file is not rewritten.
    if (!fs::is_regular_file(copy, ec)) continue;
    std::string text = serialize_document(*c.doc);
    if (read_file(copy) == text) continue;
    if (auto st = write_text_atomic(copy, text); !st) return st;
  }
  return {};
}

// Replaces the children of `into` with the parsed markup. Both false returns come before the old
// children are removed, so a failed call leaves the node as it was.
bool set_inner_html(pugi::xml_node into, const std::string& html) {
  pugi::xml_document frag;
  // The fragment may hold several top-level nodes or bare text, while an XML document needs a
  // single root.
  std::string wrapped = "<orvik-fragment>" + normalize_entities(html) + "</orvik-fragment>";
  pugi::xml_node src;
  if (load_markup(frag, wrapped, kParse, pugi::encoding_utf8)) {
    src = frag.document_element();
  } else {
    // What the page's editor gives is HTML: read it as a browser would.
    std::string page = "<!DOCTYPE html><html><head></head><body>" + html + "</body></html>";
    if (!read_html_document(page, frag)) return false;
    src = body_of(frag);
    if (!src) return false;
  }
  while (into.first_child()) into.remove_child(into.first_child());
  // The nodes belong to `frag`, which is gone on return, so they are copied into the target tree.
  for (auto c : src.children()) into.append_copy(c);
  return true;
}

// Replaces one chapter with several and returns how many were made, or 0 with `b` unchanged.
// `starts` must be nodes of this chapter's tree in document order. `place_of` gives the manifest
// id and path for each piece number, counting the leading piece when there is one.
std::size_t cut_chapter(SourceBook& b, std::size_t index, const std::vector<pugi::xml_node>& starts, bool leading,
                 const std::vector<std::string>& titles, const PiecePlace& place_of) {
  if (index >= b.chapters.size() || starts.empty()) return 0;
  SourceChapter& chapter = b.chapters[index];
  pugi::xml_node body = body_of(*chapter.doc);
  // The element whose children are cut: the body, or the one wrapper (a section, say) that holds
  // everything.
  pugi::xml_node container = body;
  for (;;) {
    pugi::xml_node only;
    int elements = 0;
    bool text = false;
    for (auto c : container.children()) {
      if (c.type() == pugi::node_element) {
        ++elements;
        only = c;
      } else if (c.type() == pugi::node_pcdata && !trim_unicode(c.value()).empty()) {
        text = true;
      }
    }
    // Goes down while a single element holds all the text and has blocks inside. For a body with
    // one section of headings and paragraphs the section is cut, since a cut among the body's
    // children could not separate anything. The holds_block test stops before a lone paragraph.
    if (elements != 1 || text || !holds_block(only)) break;
    container = only;
  }
  // Each start's ancestor among the container's children, as a child index.
  std::vector<std::size_t> cuts;
  std::vector<pugi::xml_node> kids;
  for (auto c : container.children()) kids.push_back(c);
  // A cut falls only between children of the container, so each start is raised to the child that
  // holds it. Two starts within the same child give the same index and end the call with 0.
  for (auto s : starts) {
    pugi::xml_node a = s;
    while (a && a.parent() != container) a = a.parent();
    if (!a) return 0;
    std::size_t k = static_cast<std::size_t>(std::find(kids.begin(), kids.end(), a) - kids.begin());
    if (!cuts.empty() && k <= cuts.back()) return 0;
    cuts.push_back(k);
  }
  // The container's path from the document, to find it again in each copy.
  std::vector<std::size_t> path;
  for (pugi::xml_node n = container; n.parent(); n = n.parent()) {
    std::size_t i = 0;
    // Text and comment nodes count as well; the copies contain the same nodes, so the same index
    // leads to the same place.
    for (auto c = n.parent().first_child(); c != n; c = c.next_sibling()) ++i;
    path.push_back(i);
  }
  std::reverse(path.begin(), path.end());
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // With 10 children, cuts at 3 and 7 and `leading` set, the ranges are 0-3, 3-7 and 7-10, each
  // without its end.
  if (leading && cuts.front() > 0) ranges.emplace_back(0, cuts.front());
  for (std::size_t k = 0; k < cuts.size(); ++k) ranges.emplace_back(cuts[k], k + 1 < cuts.size() ? cuts[k + 1] : kids.size());
  // This is 1 when a leading piece exists and 0 otherwise, so that titles[0] goes to the piece at
  // the first start.
  std::size_t title_offset = ranges.size() - cuts.size();

  std::vector<SourceChapter> pieces;
  for (std::size_t p = 0; p < ranges.size(); ++p) {
    SourceChapter piece;
    piece.doc = std::make_unique<pugi::xml_document>();
    // Each piece begins as a full copy, which keeps the head, its style links and the wrapper
    // elements; the children outside its range are then removed.
    piece.doc->reset(*chapter.doc);
    pugi::xml_node c = *piece.doc;
    for (std::size_t i : path) {
      c = c.first_child();
      for (std::size_t k = 0; k < i; ++k) c = c.next_sibling();
    }
    // The children are listed first, because removing them while walking the siblings would break
    // the walk and shift the indexes.
    std::vector<pugi::xml_node> copy_kids;
    for (auto k : c.children()) copy_kids.push_back(k);
    for (std::size_t k = 0; k < copy_kids.size(); ++k)
      if (k < ranges[p].first || k >= ranges[p].second) c.remove_child(copy_kids[k]);
    auto [id, path_in_book] = place_of(p);
    // A piece that takes over the old manifest id also keeps the old chapter id.
    piece.sid = id == chapter.manifest_id ? chapter.sid : safe_sid(id);
    piece.manifest_id = id;
    piece.path = path_in_book;
    piece.changed = true;
    if (p >= title_offset && p - title_offset < titles.size() && !titles[p - title_offset].empty())
      set_chapter_name(piece, titles[p - title_offset]);
    else if (head_of(*piece.doc))
      // The source's own name, when it had one set, belongs to its first piece only.
      for (auto m : head_of(*piece.doc).children())
        if (std::strcmp(local_name(m), "meta") == 0 && std::string(m.attribute("name").value()) == kNameMeta && p > 0) {
          head_of(*piece.doc).remove_child(m);
          break;
        }
    pieces.push_back(std::move(piece));
  }

  // The package: the pieces take the chapter's place in the manifest and the spine.
  pugi::xml_node manifest = opf_child(b.opf, "manifest");
  pugi::xml_node spine = opf_child(b.opf, "spine");
  pugi::xml_node old_item, old_ref;
  for (auto it : manifest.children())
    if (std::string(it.attribute("id").value()) == chapter.manifest_id) old_item = it;
  for (auto r : spine.children())
    if (std::string(r.attribute("idref").value()) == chapter.manifest_id) old_ref = r;
  // This is the last way out before `b` is changed; the pieces are still local up to here.
  if (!old_item || !old_ref) return 0;
  std::string opf_dir = dir_of(b.book.opf_path);
  // Each insertion moves the anchors on to the new entry, which keeps the pieces in reading order.
  // The old entries serve as the first anchors and so are removed only afterwards.
  pugi::xml_node after_item = old_item, after_ref = old_ref;
  for (auto& piece : pieces) {
    auto item = manifest.insert_child_after("item", after_item);
    item.append_attribute("id") = piece.manifest_id.c_str();
    item.append_attribute("href") = relative_href(opf_dir, piece.path).c_str();
    item.append_attribute("media-type") = "application/xhtml+xml";
    auto ref = spine.insert_child_after("itemref", after_ref);
    ref.append_attribute("idref") = piece.manifest_id.c_str();
    after_item = item;
    after_ref = ref;
    b.added[piece.path] = "";
  }
  // When a piece keeps the old path, the file is replaced rather than dropped.
  bool reused = std::any_of(pieces.begin(), pieces.end(), [&](auto& p) { return p.path == chapter.path; });
  if (!reused) b.dropped.insert(chapter.path);
  manifest.remove_child(old_item);
  spine.remove_child(old_ref);
  // `chapter` refers into this vector, so it must not be used after the erase.
  b.chapters.erase(b.chapters.begin() + static_cast<std::ptrdiff_t>(index));
  std::size_t made = pieces.size();
  for (std::size_t p = 0; p < pieces.size(); ++p)
    b.chapters.insert(b.chapters.begin() + static_cast<std::ptrdiff_t>(index + p), std::move(pieces[p]));
  // Makes save_source_book write the package document and rebuild the contents.
  b.spine_changed = true;
  return made;
}

// Appends the body of one chapter to the one before it and removes its package entries. The first
// chapter has no predecessor, so index 0 does nothing, as does an index past the end. The head of
// the joined chapter is not carried over.
void join_chapter_into_previous(SourceBook& b, std::size_t index) {
  if (index == 0 || index >= b.chapters.size()) return;
  SourceChapter& prev = b.chapters[index - 1];
  SourceChapter& cur = b.chapters[index];
  pugi::xml_node to = body_of(*prev.doc);
  for (auto c : body_of(*cur.doc).children()) to.append_copy(c);
  prev.changed = true;
  pugi::xml_node manifest = opf_child(b.opf, "manifest");
  pugi::xml_node spine = opf_child(b.opf, "spine");
  for (auto it : manifest.children())
    if (std::string(it.attribute("id").value()) == cur.manifest_id) {
      manifest.remove_child(it);
      // The removed node was the loop's current one, so the walk must not go on from it.
      break;
    }
  for (auto r : spine.children())
    if (std::string(r.attribute("idref").value()) == cur.manifest_id) {
      spine.remove_child(r);
      break;
    }
  b.dropped.insert(cur.path);
  // A chapter made by an earlier cut may still be listed as added; without its tree it would be
  // written as an empty file.
  b.added.erase(cur.path);
  b.chapters.erase(b.chapters.begin() + static_cast<std::ptrdiff_t>(index));
  b.spine_changed = true;
}

// Identifies a seam by the end of the upper text and the start of the lower, so changes beyond 120
// units from it, or in the width of blanks, keep the key. The control character 1F separates the
// parts.
std::string seam_key(const std::string& chapter_id, const std::string& upper, const std::string& lower) {
  return std::string(trim_unicode(chapter_id)) + "\x1F" + key_part(upper, 120, true) + "\x1F" + key_part(lower, 120, false);
}

// A missing, unreadable or wrongly shaped file counts as nothing dismissed, so callers always get
// an array.
Json read_dismissed(const fs::path& dir) {
  if (auto text = read_file(dir / "proof" / "dismissed.json"))
    if (auto j = parse_lenient(*text); j && j->is_array()) return *j;
  return Json::array();
}

Status write_dismissed(const fs::path& dir, const Json& keys) {
  std::error_code ec;
  fs::create_directories(dir / "proof", ec);
  return write_json_store(dir / "proof" / "dismissed.json", keys);
}

}  // namespace orvik::engine

namespace orvik::engine {

// Trims the text and then parses it strictly. Failures are thrown, not returned, so a caller that
// answers with an error object must catch them itself.
Json read_json_argument(const std::string& path) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error("The staged input could not be read.");
  auto j = parse_strict(trim_unicode(*text));
  if (!j) throw std::runtime_error("The staged input is not JSON: " + j.error());
  return *j;
}

}  // namespace orvik::engine
