/*
 * Turns an HTML page of loose quality into a pugixml tree that can be handled as XML. The raw text
 * first has its "<" signs that open no usable tag escaped, then gumbo parses the result, and its
 * tree is copied node by node into the caller's document. Gumbo's nodes live in an arena and point
 * back into the escaped text, so both must stay alive until the copy is done. Names that fail the
 * XML name test are handled twice: in the text before parsing and again while copying.
 */
#include "html_reader.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "markup_depth.hpp"

namespace orvik::engine {

namespace {

// The parser's memory, every block linked in one list: the whole tree is freed at once, without
// the parser's own (recursive) walk of the tree.
struct GumboArena {
  // Header placed in front of the memory handed to the parser; the links let a block be unhooked
  // without a search.
  struct Block {
    Block* prev;
    Block* next;
  };
  // The list is circular and starts linked to itself, so linking and unlinking need no null
  // checks.
  Block head{&head, &head};
  static void* allocate(void* self, std::size_t size) {
    auto* a = static_cast<GumboArena*>(self);
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) std::abort();  // as the parser itself does not check
    b->prev = &a->head;
    b->next = a->head.next;
    a->head.next->prev = b;
    a->head.next = b;
    return b + 1;
  }
  static void release(void*, void* p) {
    if (!p) return;
    // Steps back from the parser's pointer to the header, undoing the "b + 1" in allocate.
    Block* b = static_cast<Block*>(p) - 1;
    b->prev->next = b->next;
    b->next->prev = b->prev;
    std::free(b);
  }
  GumboArena() = default;
  // A copy's outer blocks would still point at the first arena's head, and both would free the
  // same blocks.
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  ~GumboArena() {
    for (Block* b = head.next; b != &head;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
};

// Bytes from 0x80 up pass, so UTF-8 names are accepted without being decoded. Digits, "-", "." and
// ":" are allowed only after the first character: "h1" passes, "1h" does not.
bool xml_name_char(char c, bool first) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

bool valid_xml_name(std::string_view n) {
  if (n.empty() || !xml_name_char(n[0], true)) return false;
  for (char c : n)
    if (!xml_name_char(c, false)) return false;
  return true;
}

// Tags gumbo knows have a fixed name. For others the name is cut from the source text and
// lowercased, so "<My-Tag a=1>" gives "my-tag".
std::string element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string n(piece.data ? piece.data : "", piece.length);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

// Adds one node; an element's children are left to the caller (returns the new element).
pugi::xml_node add_node(pugi::xml_node into, const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = n->v.element;
      std::string name = element_name(e);
      // The empty node tells add_tree that no element was made, so the children go to the parent.
      if (!valid_xml_name(name)) return {};
      pugi::xml_node el = into.append_child(name.c_str());
      if (name == "html") el.append_attribute("xmlns") = "http://www.w3.org/1999/xhtml";
      if (name == "svg" && e.tag_namespace == GUMBO_NAMESPACE_SVG) el.append_attribute("xmlns") = "http://www.w3.org/2000/svg";
      if (name == "math" && e.tag_namespace == GUMBO_NAMESPACE_MATHML)
        el.append_attribute("xmlns") = "http://www.w3.org/1998/Math/MathML";
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        std::string an = a->name;
        // The namespace was set above from the parsed element, so the page's own xmlns is skipped;
        // of repeated names the first one stays.
        if (an == "xmlns" || !valid_xml_name(an) || el.attribute(an.c_str())) continue;
        el.append_attribute(an.c_str()) = a->value;
      }
      return el;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      into.append_child(pugi::node_pcdata).set_value(n->v.text.text);
      return {};
    case GUMBO_NODE_COMMENT:
      into.append_child(pugi::node_comment).set_value(n->v.text.text);
      return {};
    default:
      return {};
  }
}

// The parser's tree as pugixml nodes, with a stack of its own rather than recursion. An element
// whose name XML cannot carry is left out; its content moves up to its parent, so no text is lost.
void add_tree(pugi::xml_node into, const GumboNode* root) {
  // One open element: where its children are written, and the index of the next child to copy.
  struct Level {
    pugi::xml_node into;
    const GumboVector* children;
    unsigned next;
  };
  pugi::xml_node top = add_node(into, root);
  if (!top) return;
  std::vector<Level> stack{{top, &root->v.element.children, 0}};
  while (!stack.empty()) {
    Level& l = stack.back();
    if (l.next >= l.children->length) {
      stack.pop_back();
      continue;
    }
    auto* n = static_cast<const GumboNode*>(l.children->data[l.next++]);
    // Copied out because the push_back below may move the stack's storage and leave `l` dangling.
    pugi::xml_node parent = l.into;
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) {
      add_node(parent, n);
      continue;
    }
    pugi::xml_node el = add_node(parent, n);
    // Left-out elements count as levels too, since they also take a stack entry. The exception
    // leaves the document partly filled.
    if (stack.size() >= kMaxMarkupDepth) throw MarkupTooDeep();
    // For a left-out element the level writes to the parent, so its children land in their
    // original order between its siblings.
    stack.push_back({el ? el : parent, &n->v.element.children, 0});
  }
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool tag_name_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>'; }

// Without the end marker the rest of the text counts as covered, so an unclosed comment runs to
// the end.
std::size_t skip_past(const std::string& s, std::size_t from, std::string_view end) {
  std::size_t at = s.find(end, from);
  return at == std::string::npos ? s.size() : at + end.size();
}

// Case-blind search for "</name" from `from`.
std::size_t find_end_tag(const std::string& s, std::size_t from, std::string_view name) {
  // Only the text is lowercased, so `name` must be passed in lower case. The result is the
  // position of the "<", or the text's size when nothing matches.
  for (std::size_t at = s.find("</", from); at != std::string::npos; at = s.find("</", at + 2)) {
    std::size_t i = 0;
    while (i < name.size() && at + 2 + i < s.size() &&
           std::tolower(static_cast<unsigned char>(s[at + 2 + i])) == name[i])
      ++i;
    if (i == name.size()) return at;
  }
  return s.size();
}

}  // namespace

// Copies the text, replacing "<" by "&lt;" where a letter follows but the name is not valid XML.
// "a <b,c> d" becomes "a &lt;b,c> d" with `kept` at 1, because "," cannot stand in a name.
std::string keep_stray_brackets(const std::string& html, std::size_t& kept) {
  kept = 0;
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string::npos) {
      out.append(html, i, std::string::npos);
      break;
    }
    out.append(html, i, lt - i);
    i = lt;
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t end = skip_past(html, i + 4, "-->");
      out.append(html, i, end - i);
      i = end;
      continue;
    }
    // Points past "<" or "</", so end tags get the same name test.
    std::size_t name_at = i + 1 + (i + 1 < html.size() && html[i + 1] == '/' ? 1 : 0);
    if (name_at >= html.size() || !ascii_alpha(html[name_at])) {
      // Not a tag to any HTML parser either (text, "<!", "<?"): left for the parser.
      out.push_back('<');
      ++i;
      continue;
    }
    std::size_t e = name_at;
    while (e < html.size() && !tag_name_end(html[e])) ++e;
    std::string_view name(html.data() + name_at, e - name_at);
    if (!valid_xml_name(name)) {
      out += "&lt;";
      ++kept;
      // Moves one character only, so a later "<" is judged by itself: "<a<b>" becomes "&lt;a<b>",
      // with "<b>" kept as a tag.
      ++i;
      continue;
    }
    // A real tag: copied whole (quoted values may hold '<'), and raw text elements' content too.
    std::size_t close = e;
    // Holds the open quote character, so a ">" inside a quoted value does not end the tag.
    char quote = 0;
    while (close < html.size()) {
      char c = html[close];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++close;
    }
    // Includes the ">" itself; the limit matters when the text ends inside the tag.
    close = std::min(close + 1, html.size());
    out.append(html, i, close - i);
    i = close;
    std::string lname;
    for (char c : name) lname.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Only a start tag opens raw text. The copy stops before the end tag, which the next round
    // handles as an ordinary tag.
    if (html[name_at - 1] != '/' && (lname == "script" || lname == "style")) {
      std::size_t end = find_end_tag(html, i, lname);
      out.append(html, i, end - i);
      i = end;
    }
  }
  return out;
}

// Returns false when the parser gives no tree, with `doc` untouched, or when no root element
// results. `repairs` may be null.
bool read_html_document(const std::string& raw, pugi::xml_document& doc, HtmlRepairs* repairs) {
  std::size_t kept = 0;
  const std::string html = keep_stray_brackets(raw, kept);
  GumboArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::allocate;
  options.deallocator = &GumboArena::release;
  options.userdata = &arena;
  // Freed with the arena: the parser's own release walks the tree recursively.
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!out || !out->root) return false;
  doc.reset();
  doc.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
  // The page's own document type, when it has one.
  const GumboDocument& d = out->document->v.document;
  if (d.has_doctype) {
    // A doctype without a name is written as "html". A system identifier follows the public one
    // directly, and needs the SYSTEM keyword only when it stands alone.
    std::string dt = d.name && *d.name ? d.name : "html";
    if (d.public_identifier && *d.public_identifier) {
      dt += std::string(" PUBLIC \"") + d.public_identifier + "\"";
      if (d.system_identifier && *d.system_identifier) dt += std::string(" \"") + d.system_identifier + "\"";
    } else if (d.system_identifier && *d.system_identifier) {
      dt += std::string(" SYSTEM \"") + d.system_identifier + "\"";
    }
    doc.append_child(pugi::node_doctype).set_value(dt.c_str());
  }
  // Must run while `html` and `arena` are alive, and after the declaration and doctype are
  // appended, as these have to precede the root element.
  add_tree(doc, out->root);
  if (repairs) {
    repairs->stray_brackets = kept;
    repairs->parse_errors = out->errors.length;
  }
  return static_cast<bool>(doc.document_element());
}

}  // namespace orvik::engine
