#pragma once
// The block model: a chapter's translation units are the runs of reader-visible text wherever
// they stand, in document order, with their inline markup kept:
// - the document title;
// - every run of text and inline elements between block-level boundaries (a paragraph, the label
//   of a list item before its nested list, prose in a div around a pre, a caption, summary, th,
//   dt, dd, figcaption, ...);
// - the alt and title attributes of elements.
// Code is never part of a unit's text, and neither are raw text (script, style), foreign
// content (svg, math) and what is marked translate="no" (carried as it stands, like code). Code
// is pre, code, tt, kbd, samp, var, and elements whose class marks them as code (sourceCode,
// literal, computeroutput, programlisting ...): inline code inside a run travels as a
// placeholder element `<orvik-keep n="N"/>` and is put back untouched; a block that is only code
// (or code with ASCII punctuation between) is no unit at all and is copied as it stands. The rule
// is the same for chapters and for the navigation document.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace orvik::engine {

// Named HTML entities (the full HTML table) become numeric references, so the XML reader decodes
// them to the characters they stand for; the five XML ones are left as they are. The text comes
// back as a new string, or, with `scratch`, as `xhtml` itself (no copy) when it holds no named
// reference to rewrite, else as `scratch` holding the rewritten text.
std::string normalize_entities(const std::string& xhtml);
const std::string& normalize_entities(const std::string& xhtml, std::string& scratch);

class Chapter;

// A chapter file read as XHTML, else as HTML; without a document, why.
struct ChapterReading {
  std::unique_ptr<Chapter> doc;
  bool as_html = false;
  bool too_deep = false;  // nested deeper than kMaxMarkupDepth (markup_depth.hpp)
  std::string problem;
  std::vector<std::string> repairs;  // what reading a file that is not well-formed changed, for the log
};

class Chapter {
 public:
  // nullptr when the text is not well-formed XML (or has no body), or nests too deeply.
  static std::unique_ptr<Chapter> parse(const std::string& xhtml);
  // The same document read by a tolerant HTML parser (for chapters that are not well-formed XML);
  // nullptr when even that finds no body, or it nests too deeply.
  static std::unique_ptr<Chapter> parse_html(const std::string& html);
  // parse, else parse_html, with the reason when neither reads.
  static ChapterReading read(const std::string& text);

  std::size_t block_count() const { return units_.size(); }
  // The unit as it is sent: inner markup with inline code as placeholders, or an attribute's
  // escaped text.
  std::string block_inner(std::size_t i) const;
  // The unit's reader-visible plain text.
  std::string block_text(std::size_t i) const;
  // Replaces a unit with new markup (placeholders are put back); false (nothing changed) when it
  // is not well-formed, its placeholders do not match, or an attribute would get markup.
  bool set_block_inner(std::size_t i, const std::string& markup);
  // The same with the markup as read_fragment read it (the fragment is changed: its placeholders
  // give way to the kept code).
  bool set_block_inner(std::size_t i, pugi::xml_document& fragment);
  // A model's answer for a unit, read as read_fragment reads it, but into this chapter's own
  // document, where it is held outside the book's tree until set_block_answer puts it in place (by
  // moving its nodes, not copying them) or drop_answer lets it go. Null when it is not well-formed
  // or nests too deeply. Nothing may walk or write the whole document while answers are held.
  pugi::xml_node read_answer(const std::string& markup);
  void drop_answer(pugi::xml_node answer);
  // Puts a held answer in place of a unit, as set_block_inner does with its markup; the answer is
  // used up whether it goes in or not.
  bool set_block_answer(std::size_t i, pugi::xml_node answer);
  // Where a unit's links and anchors point, as its markup (block_inner) reads back: every href,
  // src and id of its elements outside inline code ("name=value", by local name; namespace
  // declarations aside), sorted. Nullopt for a chapter read as HTML, whose markup need not read
  // back as XML at all.
  std::optional<std::vector<std::string>> block_link_targets(std::size_t i) const;
  // Bilingual form: keeps the original and adds the translation after or before it.
  bool set_block_bilingual(std::size_t i, const std::string& translation, bool translation_first);
  // The unit's text with its inline code's text in place (what a contents entry is matched by).
  std::string block_text_with_code(std::size_t i) const;
  // Whether the unit is text and inline code only (no link, emphasis or other inline markup).
  bool block_plain(std::size_t i) const;
  // The unit as a label: its text escaped, its inline code written out whole, other inline
  // elements left out around their text.
  std::string block_label_markup(std::size_t i) const;
  // Replaces a unit with markup whose code is written out whole (as block_label_markup gives it):
  // false (nothing changed) unless every piece of code in it is one of the unit's own, one to one.
  bool set_block_markup(std::size_t i, const std::string& markup);
  // The local name of the block element a text unit stands in ("h1", "li", "title", ...); empty
  // for an attribute.
  std::string block_container(std::size_t i) const;
  // The element a unit's text stands in (a run's container, an attribute's element).
  pugi::xml_node block_node(std::size_t i) const;
  // The block element's local name ("p", "h1", "td" ...) of a unit: its container's.
  std::string block_name(std::size_t i) const { return block_container(i); }
  // The whole parsed document, for readers that look beyond the units.
  const pugi::xml_document& document() const { return doc_; }
  // The chapter's display label: first heading, else the title element; may be empty.
  std::string label() const;
  // The language tag the document declares on its root (xml:lang, else lang); may be empty.
  std::string declared_language() const;
  // Sets xml:lang of the root element, and lang too when the document may carry it (XHTML 5) or
  // already does; every lang/xml:lang below it that names `source` (by primary subtag) becomes
  // `lang` too, while other languages keep theirs.
  void set_language(const std::string& lang, bool html5, const std::string& source = "");
  // XHTML that XML and HTML parsers read alike (see xhtml_writer.hpp).
  std::string serialize() const;

 private:
  Chapter() = default;
  static std::unique_ptr<Chapter> parse_or_throw(const std::string& xhtml, std::string* why = nullptr);
  static std::unique_ptr<Chapter> parse_html_or_throw(const std::string& html);
  void collect_units();

  struct Unit {
    static constexpr std::size_t kNoRun = static_cast<std::size_t>(-1);
    enum Kind { kRun, kAttribute } kind = kRun;
    pugi::xml_node parent;              // the container (kRun) or the element (kAttribute)
    std::vector<pugi::xml_node> nodes;  // consecutive children of `parent` (kRun)
    std::string attribute;              // kAttribute
    // An attribute of an element inside a run: the run, and the element by name and rank within
    // it (the run's nodes are replaced when it is translated).
    std::size_t run = kNoRun;
    std::string element_name;
    std::size_t element_rank = 0;
  };
  pugi::xml_node attribute_element(const Unit& u) const;
  void set_run_nodes(Unit& u, const pugi::xml_node& fragment_root);
  pugi::xml_document doc_;
  bool from_html_ = false;
  std::vector<std::string> repairs_;
  std::vector<Unit> units_;
};

// The document's h1 … h6 elements (by local name), in document order.
std::vector<pugi::xml_node> heading_elements(const pugi::xml_document& doc);
// The reader-visible text of an element with its inline code's text in place.
std::string text_with_code_of(const pugi::xml_node& n);
// The text with each run of ASCII white space made one blank and none at either end.
std::string collapse_space(const std::string& s);
// Whether an element's text is code and nothing worth translating besides (no unit stands for
// it: it is copied as it stands).
bool only_code(const pugi::xml_node& n);

// Every href, src and id value of the elements at and below `root` ("name=value", by local name;
// namespace declarations aside), sorted.
std::vector<std::string> link_targets(const pugi::xml_node& root);

// The tags of a markup fragment in order ("em", "/em", "br/" ...), for comparing structure.
std::vector<std::string> tag_sequence(const std::string& markup);
// Whether two fragments have the same tags, in whatever order (their tag sequences sorted are
// equal); `any` tells whether they have any.
bool same_tags(const std::string& a, const std::string& b, bool& any);
// Whether a fragment is well-formed XML.
bool fragment_well_formed(const std::string& markup);
// The fragment parsed inside one wrapping element (named references read as HTML names them);
// false when it is not well-formed or nests too deeply.
bool read_fragment(pugi::xml_document& frag, const std::string& markup);
// Plain text of a fragment (tags dropped, character references kept as written).
std::string fragment_text(const std::string& markup);

}  // namespace orvik::engine
