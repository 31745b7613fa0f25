// The book's contents in the target language: the navigation document and the NCX, in step with
// the chapters' headings, and in-book contents pages, translated as prose whose entries keep
// their links and read as the navigation does.
#include <fmt/format.h>

#include <sstream>

#include "blocks.hpp"
#include "markup_depth.hpp"
#include "common/atomic_store.hpp"
#include "language_tag.hpp"
#include "runs/context.hpp"
#include "xhtml_writer.hpp"

namespace orvik::engine::runs {

namespace {

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos; }

std::string escaped(const std::string& s) {
  std::string o;
  append_escaped_text(o, s.c_str());
  return o;
}

// The plain text of a translated segment or label, code included (an NCX label holds no markup).
std::string segment_text(const std::string& markup) {
  pugi::xml_document d;
  std::string wrapped = "<x>" + normalize_entities(markup) + "</x>";
  try {
    if (!load_markup(d, wrapped, pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8)) return fragment_text(markup);
  } catch (const MarkupTooDeep&) {
    return fragment_text(markup);
  }
  std::string s;
  for (auto t : d.select_nodes("//text()")) s += t.node().value();
  return s;
}

// What an entry is matched by: its text with its code, white space collapsed.
std::string entry_key(const Chapter& doc, std::size_t i) { return collapse_space(doc.block_text_with_code(i)); }

bool heading_container(const std::string& b) { return b == "title" || (b.size() == 2 && b[0] == 'h' && b[1] >= '1' && b[1] <= '6'); }

// Source heading text → its translation as label markup, from every translated chapter (contents
// pages aside: they follow the navigation, not the other way round). A chapter this run
// translated gave its headings as it was translated; one from an earlier run is read again.
std::map<std::string, std::string> translated_headings(BookWork& c) {
  std::map<std::string, std::string> out;
  std::optional<TranslatedChapters> done;
  for (const auto& ch : c.chapters) {
    if (!ch.done || ch.contents) continue;
    {
      std::lock_guard lk(c.run.mu);
      if (auto kept = c.chapter_headings.find(ch.ref.sid); kept != c.chapter_headings.end()) {
        for (const auto& [key, label] : kept->second) out.emplace(key, label);
        continue;
      }
    }
    if (!done) done.emplace(TranslatedChapters::open(c.run.book_dir));
    auto sdoc = load_chapter(c, ch.ref.path).doc;
    auto text = done->read(ch.ref.sid);
    auto tdoc = text ? Chapter::parse(*text) : nullptr;
    if (!sdoc || !tdoc) continue;
    for (auto& [key, label] : heading_labels(source_headings(*sdoc), *tdoc)) out.emplace(std::move(key), std::move(label));
  }
  return out;
}

}  // namespace

SourceHeadings source_headings(const Chapter& doc) {
  SourceHeadings s;
  s.block_count = doc.block_count();
  for (std::size_t i = 0; i < doc.block_count(); ++i)
    if (heading_container(doc.block_container(i))) s.units.push_back({i, entry_key(doc, i), doc.block_inner(i)});
  // A heading that is only code has no unit: an entry naming it keeps the code as it is.
  for (const pugi::xml_node& h : heading_elements(doc.document()))
    if (only_code(h)) s.code_only.push_back(collapse_space(text_with_code_of(h)));
  return s;
}

std::vector<std::pair<std::string, std::string>> heading_labels(const SourceHeadings& source, const Chapter& translated) {
  std::vector<std::pair<std::string, std::string>> out;
  if (source.block_count != translated.block_count()) return out;
  for (const auto& u : source.units) {
    if (u.inner == translated.block_inner(u.index)) continue;  // it stayed in the source language
    out.emplace_back(u.key, translated.block_label_markup(u.index));
  }
  for (const auto& key : source.code_only) out.emplace_back(key, escaped(key));
  return out;
}

namespace {

// Puts a label's translation into an entry that is text and code only: its code is matched to
// the entry's own, and an entry without code takes the label's plain text. False when it does not
// fit (an entry with links or emphasis of its own, or with code the label lacks).
bool apply_label(Chapter& doc, std::size_t i, const std::string& label) {
  if (!doc.block_plain(i)) return false;
  if (doc.set_block_markup(i, label)) return true;
  if (doc.block_inner(i).find("<orvik-keep") != std::string::npos) return false;
  return doc.set_block_inner(i, escaped(segment_text(label)));
}

// The archive paths of the chapters this run leaves in the source language (left out of it, and
// with text): their entries in the contents stay as they are, as the chapters do, and are not sent.
std::set<std::string> chapters_in_source(const BookWork& c) {
  std::set<std::string> out;
  for (const auto& ch : c.chapters)
    if (!ch.translate && ch.parsed && ch.blocks > 0) out.insert(ch.ref.path);
  return out;
}

std::string_view local_of(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Where a navigation entry's unit links to (the link around it, else the first in its element).
std::string entry_href(const Chapter& doc, std::size_t i) {
  pugi::xml_node n = doc.block_node(i);
  for (pugi::xml_node p = n; p; p = p.parent())
    if (local_of(p) == "a" && p.attribute("href")) return p.attribute("href").value();
  auto a = n.select_node(".//*[local-name()='a'][@href]");
  return a ? a.node().attribute("href").value() : "";
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

const ManifestItem* ncx_item(const EpubBook& book) {
  for (const auto& m : book.manifest)
    if (m.media_type == "application/x-dtbncx+xml") return &m;
  return nullptr;
}

NavigationText build_navigation(BookWork& c) {
  NavigationText nt;
  nt.headings = translated_headings(c);
  const auto& headings = nt.headings;
  const std::string tag = language_tag(c.run.target);
  const std::set<std::string> in_source = chapters_in_source(c);
  std::vector<std::string> ask;  // segments for the model
  std::vector<std::function<void(const std::optional<std::string>&)>> apply;

  std::unique_ptr<Chapter> nav;
  if (c.book.nav_path) {
    nav = load_chapter(c, *c.book.nav_path).doc;
    // A navigation document that an earlier run translated as a page of the book reads as it did.
    std::unique_ptr<Chapter> done_nav;
    for (const auto& ch : c.chapters)
      if (ch.done && ch.ref.path == *c.book.nav_path)
        if (auto t = read_translated_chapter(c.run.book_dir, ch.ref.sid)) done_nav = Chapter::parse(*t);
    if (done_nav && nav && done_nav->block_count() != nav->block_count()) done_nav.reset();
    // Entries that are only code stay as they are, in the NCX and on contents pages too.
    if (nav)
      for (auto x : nav->document().select_nodes("//*[local-name()='a']"))
        if (only_code(x.node())) {
          std::string key = collapse_space(text_with_code_of(x.node()));
          nt.labels.emplace(key, escaped(key));
        }
    const std::string nav_dir = dir_of(*c.book.nav_path);
    for (std::size_t i = 0; nav && i < nav->block_count(); ++i) {
      if (blank(nav->block_text(i))) continue;
      if (in_source.count(resolve_href(nav_dir, entry_href(*nav, i)))) continue;
      std::string key = entry_key(*nav, i);
      auto h = headings.find(key);
      bool done = (h != headings.end() && apply_label(*nav, i, h->second)) ||
                  (done_nav && done_nav->block_inner(i) != nav->block_inner(i) && nav->set_block_inner(i, done_nav->block_inner(i)));
      if (done) {
        nt.labels.emplace(key, nav->block_label_markup(i));
        continue;
      }
      ask.push_back(nav->block_inner(i));
      Chapter* doc = nav.get();
      apply.push_back([doc, i, key, &nt](const std::optional<std::string>& t) {
        if (t && doc->set_block_inner(i, *t)) nt.labels.emplace(key, doc->block_label_markup(i));
      });
    }
  }

  pugi::xml_document ncx;
  const ManifestItem* ncx_entry = ncx_item(c.book);
  bool have_ncx = false;
  if (ncx_entry)
    if (auto text = c.zip->read(ncx_entry->path)) {
      std::string scratch;
      const std::string& t = normalize_entities(*text, scratch);
      have_ncx = static_cast<bool>(load_markup(ncx, t, pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_utf8));
    }
  // NCX labels that the navigation document is still waiting for from the model take its answer.
  std::set<std::string> asked_in_nav;
  if (nav)
    for (std::size_t i = 0; i < nav->block_count(); ++i)
      if (!blank(nav->block_text(i)) && !nt.labels.count(entry_key(*nav, i)) &&
          !in_source.count(resolve_href(dir_of(*c.book.nav_path), entry_href(*nav, i))))
        asked_in_nav.insert(entry_key(*nav, i));
  const std::string ncx_dir = ncx_entry ? dir_of(ncx_entry->path) : std::string();
  std::vector<std::pair<pugi::xml_node, std::string>> after_nav;
  if (have_ncx) {
    // docTitle stays: it repeats the book's title, which the package document keeps.
    for (auto x : ncx.select_nodes("//*[local-name()='navLabel']/*[local-name()='text']")) {
      pugi::xml_node node = x.node();
      std::string text = node.text().get();
      if (blank(text)) continue;
      pugi::xml_node content = node.parent().parent().select_node("*[local-name()='content']").node();
      if (content && in_source.count(resolve_href(ncx_dir, content.attribute("src").value()))) continue;
      std::string key = collapse_space(text);
      if (auto l = nt.labels.find(key); l != nt.labels.end()) {
        node.text().set(segment_text(l->second).c_str());
      } else if (auto h = headings.find(key); h != headings.end()) {
        node.text().set(segment_text(h->second).c_str());
      } else if (asked_in_nav.count(key)) {
        after_nav.emplace_back(node, key);
      } else {
        ask.push_back(escaped(text));
        apply.push_back([node](const std::optional<std::string>& t) mutable {
          if (t) node.text().set(segment_text(*t).c_str());
        });
      }
    }
    if (!tag.empty()) {
      pugi::xml_node root = ncx.document_element();
      if (root.attribute("xml:lang")) root.attribute("xml:lang").set_value(tag.c_str());
      else root.append_attribute("xml:lang") = tag.c_str();
    }
  }

  if (!ask.empty()) {
    auto got = translate_segments(c, translation_segments(c), ask, "contents");
    for (std::size_t k = 0; k < got.size(); ++k) apply[k](got[k]);
  }
  for (auto& [node, key] : after_nav)
    if (auto l = nt.labels.find(key); l != nt.labels.end()) node.text().set(segment_text(l->second).c_str());
  if (nav) {
    if (!tag.empty()) nav->set_language(tag, true, c.book.language);
    nt.nav_xhtml = nav->serialize();
  }
  if (have_ncx) {
    std::ostringstream os;
    for (pugi::xml_node n = ncx.first_child(); n && n.type() == pugi::node_declaration; n = ncx.first_child()) ncx.remove_child(n);
    ncx.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    nt.ncx_xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + os.str();
  }
  return nt;
}

}  // namespace

const NavigationText& navigation_text(BookWork& c) {
  if (!c.navigation) c.navigation = std::make_shared<const NavigationText>(build_navigation(c));
  return *c.navigation;
}

std::set<std::size_t> fill_contents_entries(BookWork& c, const ChapterPlan& ch, Chapter& doc, std::set<std::size_t>* as_source) {
  std::set<std::size_t> filled;
  const NavigationText& nt = navigation_text(c);
  // The navigation document itself, as a page of the book: its units are the navigation's own.
  std::unique_ptr<Chapter> nav;
  if (c.book.nav_path && ch.ref.path == *c.book.nav_path && nt.nav_xhtml) {
    nav = Chapter::parse(*nt.nav_xhtml);
    if (nav && nav->block_count() != doc.block_count()) nav.reset();
  }
  // Entries of chapters that stay in the source language stay as they are.
  const std::set<std::string> in_source = chapters_in_source(c);
  const std::string page_dir = dir_of(ch.ref.path);
  for (std::size_t i = 0; i < doc.block_count(); ++i) {
    if (blank(doc.block_text(i))) continue;
    if (as_source && !in_source.empty() && in_source.count(resolve_href(page_dir, entry_href(doc, i)))) {
      as_source->insert(i);
      continue;
    }
    if (nav) {
      if (nav->block_inner(i) != doc.block_inner(i) && doc.set_block_inner(i, nav->block_inner(i))) filled.insert(i);
      continue;
    }
    std::string key = entry_key(doc, i);
    if (auto l = nt.labels.find(key); l != nt.labels.end() && apply_label(doc, i, l->second)) {
      filled.insert(i);
      continue;
    }
    if (auto h = nt.headings.find(key); h != nt.headings.end() && apply_label(doc, i, h->second)) filled.insert(i);
  }
  return filled;
}

void translate_contents(BookWork& c, std::map<std::string, std::string>& replaced) {
  const NavigationText& nt = navigation_text(c);
  if (nt.nav_xhtml && c.book.nav_path) replaced[*c.book.nav_path] = *nt.nav_xhtml;
  if (nt.ncx_xml)
    if (const ManifestItem* ncx = ncx_item(c.book)) replaced[ncx->path] = *nt.ncx_xml;
}

void translate_in_order(BookWork& c, const std::vector<std::size_t>& todo,
                        const std::function<void(const std::vector<std::size_t>&)>& run) {
  std::vector<std::size_t> first, later;
  for (std::size_t i : todo) (c.chapters[i].contents ? later : first).push_back(i);
  run(first);
  if (later.empty()) return;
  c.run.check_stop();
  (void)navigation_text(c);
  run(later);
}

}  // namespace orvik::engine::runs
