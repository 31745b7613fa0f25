#include "blocks.hpp"

#include <algorithm>
#include <optional>
#include <cctype>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "entities.hpp"
#include "html_reader.hpp"
#include "markup_depth.hpp"
#include "xhtml_writer.hpp"

namespace orvik::engine {

namespace {

const char* local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// What an element's local name says of it, as bits.
constexpr unsigned kBlockName = 1, kOpaqueName = 2, kCodeName = 4;

// The kind of an element by its local name: block-level (it ends a run of text), raw text or
// foreign content (never looked into), or inline code. Matched by length and letters, without
// hashing: this runs for every element of every chapter, several times.
unsigned name_kind(std::string_view n) {
  auto any = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view x : names)
      if (n == x) return true;
    return false;
  };
  switch (n.size()) {
    case 1:
      return n == "p" ? kBlockName : 0;
    case 2:
      if (n[0] == 'h' && n[1] >= '1' && n[1] <= '6') return kBlockName;
      if (any({"dd", "dl", "dt", "hr", "li", "ol", "td", "th", "tr", "ul"})) return kBlockName;
      return n == "tt" ? kCodeName : 0;
    case 3:
      if (any({"col", "dir", "div", "nav"})) return kBlockName;
      if (any({"pre", "svg"})) return kOpaqueName;
      return any({"kbd", "var"}) ? kCodeName : 0;
    case 4:
      if (any({"body", "form", "head", "html", "main", "menu", "case"})) return kBlockName;
      if (n == "math") return kOpaqueName;
      return any({"code", "samp"}) ? kCodeName : 0;
    case 5:
      if (any({"aside", "table", "tbody", "tfoot", "thead", "title", "video", "audio"})) return kBlockName;
      return n == "style" ? kOpaqueName : 0;
    case 6:
      if (any({"center", "dialog", "figure", "footer", "header", "hgroup", "legend", "switch", "object", "iframe", "select",
               "option"}))
        return kBlockName;
      return n == "script" ? kOpaqueName : 0;
    case 7:
      return any({"address", "article", "caption", "details", "section", "summary", "default"}) ? kBlockName : 0;
    case 8:
      if (any({"colgroup", "fieldset", "optgroup", "noscript"})) return kBlockName;
      return n == "textarea" ? kOpaqueName : 0;
    case 10:
      return any({"blockquote", "figcaption", "ruby-block"}) ? kBlockName : 0;
    default:
      return 0;
  }
}

// Class names that the usual book and documentation tools put on code: a paragraph or a span
// with one of them is code as much as a `pre` or a `code` is.
bool code_class(std::string_view v) {
  static const std::unordered_set<std::string_view> classes = {
      "sourceCode", "literal",   "computeroutput", "programlisting", "userinput",  "code",       "verbatim",
      "command",    "function",  "parameter",      "varname",        "envar",      "classname",  "methodname",
      "structname", "structfield", "returnvalue",  "filename",       "option",     "descname",   "descclassname",
      "sig-name",   "sig-prename"};
  while (!v.empty()) {
    std::size_t start = v.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    std::size_t end = v.find_first_of(" \t\r\n", start);
    if (classes.count(v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return true;
    if (end == std::string_view::npos) break;
    v.remove_prefix(end);
  }
  return false;
}

// The HTML translate attribute: an element marked translate="no" (a reference entry, a
// footnote an import carried over) is copied as it stands.
bool translate_no_value(std::string_view v) {
  return v.size() == 2 && (v[0] == 'n' || v[0] == 'N') && (v[1] == 'o' || v[1] == 'O');
}

// What the block model makes of a node, worked out in one look at its name and attributes.
struct NodeClass {
  bool element = false;
  bool block_named = false;  // its name ends a run of text
  bool opaque = false;       // never sent, never looked into
  bool inline_code = false;  // kept in its run as a placeholder
};

NodeClass classify(const pugi::xml_node& n) {
  NodeClass k;
  if (n.type() != pugi::node_element) return k;
  k.element = true;
  const std::string_view ln = local_name(n);
  const unsigned kind = name_kind(ln);
  k.block_named = kind & kBlockName;
  // The class and translate attributes, found in one pass over the attributes.
  bool code = false, no = false, seen_class = false, seen_translate = false;
  for (pugi::xml_attribute a = n.first_attribute(); a && !(seen_class && seen_translate); a = a.next_attribute()) {
    const char* name = a.name();
    if (!seen_class && std::strcmp(name, "class") == 0) {
      seen_class = true;
      code = code_class(a.value());
    } else if (!seen_translate && std::strcmp(name, "translate") == 0) {
      seen_translate = true;
      no = translate_no_value(a.value());
    }
  }
  // Code blocks (a pre, a block element classed as code), blocks marked translate="no", raw
  // text and foreign content.
  k.opaque = (kind & kOpaqueName) ||
             (k.block_named && ln != "html" && ln != "body" && ln != "head" && (code || no));
  // Inline code: code, tt, kbd, samp, var, an inline element classed as code or marked
  // translate="no".
  k.inline_code = !k.opaque && ((kind & kCodeName) || code || no);
  return k;
}

bool is_opaque(const pugi::xml_node& n) { return classify(n).opaque; }
bool is_inline_code(const pugi::xml_node& n) { return classify(n).inline_code; }

// Elements that end a run of text: what stands inside them is a unit of its own.
bool is_block(const pugi::xml_node& n) {
  NodeClass k = classify(n);
  return k.block_named || k.opaque;
}

// Whether an element holds a block somewhere below it (through anything but inline code).
// `known` keeps every answer, so that the walk, which asks at every level on its way down, visits
// each element once: a chapter nested thousands deep reads in time linear in its depth.
using BlockInside = std::unordered_map<const pugi::xml_node_struct*, bool>;
bool has_block_inside(const pugi::xml_node& n, BlockInside& known) {
  if (auto it = known.find(n.internal_object()); it != known.end()) return it->second;
  bool found = false;
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    const NodeClass k = classify(c);
    if (k.block_named || k.opaque || (!k.inline_code && has_block_inside(c, known))) {
      found = true;
      break;
    }
  }
  known.emplace(n.internal_object(), found);
  return found;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\xc2\xa0") == std::string_view::npos; }

// Reader-visible text of a node: inline code and opaque elements do not count.
void visible_text(const pugi::xml_node& n, std::string& out) {
  if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
    out += n.value();
    return;
  }
  const NodeClass k = classify(n);
  if (!k.element || k.inline_code || k.opaque) return;
  for (auto c : n.children()) visible_text(c, out);
}

// Whether the reader-visible text of nodes (visible_text) is not blank and worth sending, read
// as it stands in the nodes: `seen` gathers both answers and the walk ends when both are yes.
struct TextSigns {
  bool not_blank = false, worth = false;
  bool settled() const { return not_blank && worth; }
};
void visible_signs(const pugi::xml_node& n, TextSigns& seen) {
  if (seen.settled()) return;
  if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
    for (const char* p = n.value(); *p && !seen.settled(); ++p) {
      const auto u = static_cast<unsigned char>(*p);
      // The bytes `blank` passes over, and those `worth_sending` looks for.
      if (u != ' ' && u != '\t' && u != '\r' && u != '\n' && u != 0xC2 && u != 0xA0) seen.not_blank = true;
      if (u >= 0x80 || std::isalpha(u)) seen.worth = true;
    }
    return;
  }
  const NodeClass k = classify(n);
  if (!k.element || k.inline_code || k.opaque) return;
  for (auto c : n.children()) visible_signs(c, seen);
}

// The text a reader sees, inline code included (raw text and foreign content still left out).
void text_with_code(const pugi::xml_node& n, std::string& out) {
  if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
    out += n.value();
    return;
  }
  if (n.type() != pugi::node_element || is_opaque(n)) return;
  for (auto c : n.children()) text_with_code(c, out);
}

// Whether a run's text has anything to translate: a letter, or any character outside ASCII (the
// block model does not judge other scripts' punctuation). Runs of ASCII digits, punctuation and
// the space between code ("<code>a</code>, <code>b</code>") are copied as they stand.
bool worth_sending(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    return u >= 0x80 || std::isalpha(u);
  });
}

bool translatable_attribute(const pugi::xml_attribute& a) {
  std::string_view name = a.name();
  return (name == "alt" || name == "title") && !blank(a.value());
}

constexpr unsigned kParse = pugi::parse_full | pugi::parse_ws_pcdata;
const char* kKeep = "orvik-keep";

bool parse_fragment(pugi::xml_document& frag, const std::string& markup) {
  std::string wrapped = "<orvik-fragment>" + normalize_entities(markup) + "</orvik-fragment>";
  try {
    return static_cast<bool>(load_markup(frag, wrapped, pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8));
  } catch (const MarkupTooDeep&) {
    return false;
  }
}

// Whether a fragment put in at `at` keeps the chapter within the nesting limit.
bool fits_at(const pugi::xml_node& at, const pugi::xml_document& frag) {
  std::size_t above = 0;
  for (auto p = at; p; p = p.parent()) ++above;
  return above + markup_depth(frag.document_element()) <= kMaxMarkupDepth;
}

void strip_ids(pugi::xml_node n) {
  n.remove_attribute("id");
  for (auto c : n.children())
    if (c.type() == pugi::node_element) strip_ids(c);
}

std::string primary_subtag(std::string_view tag) {
  std::string p;
  for (char c : tag) {
    if (c == '-' || c == '_') break;
    p.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return p;
}

// Every element below `top` (itself left out), in document order, walked without recursion.
template <class F>
void each_element_below(const pugi::xml_node& top, F&& visit) {
  pugi::xml_node n = top.first_child();
  while (n) {
    if (n.type() == pugi::node_element) visit(n);
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != top && !n.next_sibling()) n = n.parent();
    if (!n || n == top) break;
    n = n.next_sibling();
  }
}

// An element's local name as XPath's local-name() gives it: after the first colon.
std::string_view xpath_local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The output is UTF-8 whatever the source was: a meta charset says so too.
void declare_utf8(pugi::xml_document& doc) {
  std::vector<pugi::xml_node> metas;
  each_element_below(doc, [&](const pugi::xml_node& n) {
    if (xpath_local_name(n) == "meta" && n.parent().type() == pugi::node_element && xpath_local_name(n.parent()) == "head")
      metas.push_back(n);
  });
  for (pugi::xml_node m : metas) {
    if (auto a = m.attribute("charset")) a.set_value("utf-8");
    auto content = m.attribute("content");
    std::string v = content.value();
    std::string lv;
    for (char ch : v) lv.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (content && lv.find("charset=") != std::string::npos) {
      std::size_t at = lv.find("charset=") + 8;
      std::size_t end = v.find_first_of("; ", at);
      v.replace(at, end == std::string::npos ? std::string::npos : end - at, "utf-8");
      content.set_value(v.c_str());
    }
  }
}

}  // namespace

namespace {

// The length of the named reference at `i` that HTML knows and XML does not ("&eacute;"), else 0.
std::size_t rewritable_reference(const std::string& s, std::size_t i, std::optional<std::string_view>& text) {
  std::size_t semi = s.find(';', i + 1);
  if (semi == std::string::npos || semi - i > 40 || semi <= i + 1 || s[i + 1] == '#') return 0;
  std::string_view name(s.data() + i + 1, semi - i - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return 0;
  text = named_entity(name);
  return text ? semi - i + 1 : 0;
}

}  // namespace

const std::string& normalize_entities(const std::string& s, std::string& scratch) {
  // Most chapters have no reference to rewrite: they are handed back as they are.
  std::size_t first = s.find('&');
  std::optional<std::string_view> text;
  while (first != std::string::npos && rewritable_reference(s, first, text) == 0) first = s.find('&', first + 1);
  if (first == std::string::npos) return s;
  scratch.clear();
  scratch.reserve(s.size() + s.size() / 16);
  scratch.append(s, 0, first);
  for (std::size_t i = first; i < s.size();) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string::npos) {
      scratch.append(s, i, std::string::npos);
      break;
    }
    scratch.append(s, i, amp - i);
    std::size_t len = rewritable_reference(s, amp, text);
    if (len == 0) {
      scratch.push_back('&');
      i = amp + 1;
      continue;
    }
    // As numeric references, so the text stays valid wherever it stands (attributes too).
    std::size_t k = 0;
    while (k < text->size()) {
      unsigned char b = static_cast<unsigned char>((*text)[k]);
      int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
      for (int j = 1; j < n && k + j < text->size(); ++j) cp = (cp << 6) | (static_cast<unsigned char>((*text)[k + j]) & 0x3F);
      scratch += fmt::format("&#{};", static_cast<std::uint32_t>(cp));
      k += static_cast<std::size_t>(n);
    }
    i = amp + len;
  }
  return scratch;
}

std::string normalize_entities(const std::string& s) {
  std::string scratch;
  const std::string& out = normalize_entities(s, scratch);
  return &out == &s ? s : scratch;
}

std::unique_ptr<Chapter> Chapter::parse_or_throw(const std::string& xhtml, std::string* why) {
  std::unique_ptr<Chapter> c(new Chapter());
  std::string scratch;
  const std::string& text = normalize_entities(xhtml, scratch);
  if (auto r = load_markup(c->doc_, text, kParse, pugi::encoding_utf8); !r) {
    if (why) *why = fmt::format("{} at byte {}", r.description(), r.offset);
    return nullptr;
  }
  if (!c->doc_.document_element().find_child([](pugi::xml_node n) { return std::strcmp(local_name(n), "body") == 0; }))
    return nullptr;
  declare_utf8(c->doc_);
  c->collect_units();
  return c;
}

std::unique_ptr<Chapter> Chapter::parse_html_or_throw(const std::string& html) {
  std::unique_ptr<Chapter> c(new Chapter());
  HtmlRepairs repairs;
  if (!read_html_document(html, c->doc_, &repairs)) return nullptr;
  check_markup_depth(c->doc_);
  c->from_html_ = true;
  if (repairs.stray_brackets > 0)
    c->repairs_.push_back(fmt::format("{} '<' that start no tag kept as text", repairs.stray_brackets));
  if (repairs.parse_errors > 0)
    c->repairs_.push_back(fmt::format("{} markup faults mended by the HTML reader", repairs.parse_errors));
  declare_utf8(c->doc_);
  c->collect_units();
  if (!c->doc_.document_element().child("body")) return nullptr;
  return c;
}

std::unique_ptr<Chapter> Chapter::parse(const std::string& xhtml) {
  try {
    return parse_or_throw(xhtml);
  } catch (const MarkupTooDeep&) {
    return nullptr;
  }
}

std::unique_ptr<Chapter> Chapter::parse_html(const std::string& html) {
  try {
    return parse_html_or_throw(html);
  } catch (const MarkupTooDeep&) {
    return nullptr;
  }
}

ChapterReading Chapter::read(const std::string& text) {
  ChapterReading r;
  try {
    std::string why;
    r.doc = parse_or_throw(text, &why);
    if (!r.doc) {
      r.doc = parse_html_or_throw(text);
      r.as_html = r.doc != nullptr;
      if (r.doc) {
        r.repairs.push_back("read as HTML, not well-formed XML" + (why.empty() ? std::string() : " (" + why + ")"));
        for (auto& x : r.doc->repairs_) r.repairs.push_back(x);
      }
    }
    if (!r.doc) r.problem = "it is neither well-formed XHTML nor HTML with a body";
  } catch (const MarkupTooDeep& e) {
    r.doc = nullptr;
    r.too_deep = true;
    r.problem = e.what();
  }
  return r;
}

void Chapter::collect_units() {
  units_.clear();
  pugi::xml_node root = doc_.document_element();
  pugi::xml_node head, body;
  for (auto n : root.children()) {
    if (n.type() != pugi::node_element) continue;
    if (std::strcmp(local_name(n), "head") == 0) head = n;
    if (std::strcmp(local_name(n), "body") == 0) body = n;
  }
  if (!body) return;

  // Attribute units of the elements inside a run follow the run, found again by name and rank.
  std::function<void(pugi::xml_node, std::size_t)> attributes_in_run;
  std::function<void(pugi::xml_node)> walk;
  std::map<std::string, std::size_t> rank;  // of element names, from the run's start
  BlockInside block_inside;
  auto flush = [&](pugi::xml_node parent, std::vector<pugi::xml_node>& run) {
    rank.clear();
    while (!run.empty() && run.front().type() == pugi::node_pcdata && blank(run.front().value())) run.erase(run.begin());
    while (!run.empty() && run.back().type() == pugi::node_pcdata && blank(run.back().value())) run.pop_back();
    if (run.empty()) return;
    // The white space at the run's edges stays outside it (as text nodes of its own), so the
    // layout of the file is kept and a translation never puts text where only markup may stand.
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    if (run.front().type() == pugi::node_pcdata) {
      std::string v = run.front().value();
      std::size_t k = 0;
      while (k < v.size() && is_space(v[k])) ++k;
      if (k > 0) {
        parent.insert_child_before(pugi::node_pcdata, run.front()).set_value(v.substr(0, k).c_str());
        run.front().set_value(v.substr(k).c_str());
      }
    }
    if (run.back().type() == pugi::node_pcdata) {
      std::string v = run.back().value();
      std::size_t k = v.size();
      while (k > 0 && is_space(v[k - 1])) --k;
      if (k < v.size()) {
        parent.insert_child_after(pugi::node_pcdata, run.back()).set_value(v.substr(k).c_str());
        run.back().set_value(v.substr(0, k).c_str());
      }
    }
    // A run that is one element (a contents entry's link, a paragraph in one em) is that
    // element's own content.
    if (run.size() == 1 && run.front().type() == pugi::node_element && !is_inline_code(run.front())) {
      pugi::xml_node only = run.front();
      run.clear();
      walk(only);
      return;
    }
    TextSigns seen;
    for (auto n : run) visible_signs(n, seen);
    if (seen.settled()) {
      Unit u;
      u.kind = Unit::kRun;
      u.parent = parent;
      u.nodes = run;
      units_.push_back(std::move(u));
      std::size_t index = units_.size() - 1;
      for (auto n : run) attributes_in_run(n, index);
    } else {
      for (auto n : run) walk(n);  // no text, but an image's alt may still be there
    }
    run.clear();
  };
  attributes_in_run = [&](pugi::xml_node n, std::size_t run_index) {
    if (const NodeClass k = classify(n); !k.element || k.opaque || k.inline_code) return;
    std::size_t r = rank[n.name()]++;
    for (auto a : n.attributes()) {
      if (!translatable_attribute(a)) continue;
      Unit u;
      u.kind = Unit::kAttribute;
      u.attribute = a.name();
      u.run = run_index;
      u.element_name = n.name();
      u.element_rank = r;
      units_.push_back(std::move(u));
    }
    for (auto c : n.children()) attributes_in_run(c, run_index);
  };
  walk = [&](pugi::xml_node n) {
    // Code is copied as it stands, whether it is a whole block or all there is of one.
    if (const NodeClass k = classify(n); !k.element || k.opaque || k.inline_code) return;
    for (auto a : n.attributes()) {
      if (!translatable_attribute(a)) continue;
      Unit u;
      u.kind = Unit::kAttribute;
      u.parent = n;
      u.attribute = a.name();
      units_.push_back(std::move(u));
    }
    std::vector<pugi::xml_node> run;
    for (auto c : n.children()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
        run.push_back(c);
      } else if (c.type() == pugi::node_element) {
        const NodeClass k = classify(c);
        if (k.opaque) {
          flush(n, run);
        } else if (k.inline_code) {
          run.push_back(c);
        } else if (k.block_named || has_block_inside(c, block_inside)) {
          flush(n, run);
          walk(c);
        } else {
          run.push_back(c);
        }
      } else {
        flush(n, run);  // comments and instructions stay where they are
      }
    }
    flush(n, run);
  };
  if (head)
    for (auto t : head.children())
      if (t.type() == pugi::node_element && std::strcmp(local_name(t), "title") == 0) {
        std::vector<pugi::xml_node> run;
        for (auto c : t.children()) run.push_back(c);
        flush(t, run);
      }
  walk(body);
}

pugi::xml_node Chapter::attribute_element(const Unit& u) const {
  if (u.run == Unit::kNoRun) return u.parent;
  std::size_t seen = 0;
  pugi::xml_node found;
  std::function<bool(pugi::xml_node)> look = [&](pugi::xml_node n) {
    if (n.type() != pugi::node_element || is_opaque(n) || is_inline_code(n)) return false;
    if (u.element_name == n.name() && seen++ == u.element_rank) {
      found = n;
      return true;
    }
    for (auto c : n.children())
      if (look(c)) return true;
    return false;
  };
  for (auto n : units_[u.run].nodes)
    if (look(n)) break;
  return found;
}

std::string Chapter::block_inner(std::size_t i) const {
  const Unit& u = units_[i];
  std::string out;
  if (u.kind == Unit::kAttribute) {
    if (auto el = attribute_element(u)) append_escaped_text(out, el.attribute(u.attribute.c_str()).value());
    return out;
  }
  std::size_t keep = 0;
  NodeOverride placeholders = [&](const pugi::xml_node& n, std::string& o) {
    if (!is_inline_code(n)) return false;
    o += fmt::format("<{} n=\"{}\"/>", kKeep, keep++);
    return true;
  };
  for (auto n : u.nodes) write_xhtml(out, n, placeholders);
  return out;
}

std::string Chapter::block_text(std::size_t i) const {
  const Unit& u = units_[i];
  if (u.kind == Unit::kAttribute) {
    auto el = attribute_element(u);
    return el ? el.attribute(u.attribute.c_str()).value() : "";
  }
  std::string s;
  for (auto n : u.nodes) visible_text(n, s);
  return s;
}

// The inline code nodes of a run, in placeholder order.
static void kept_nodes(const pugi::xml_node& n, std::vector<pugi::xml_node>& out) {
  if (n.type() != pugi::node_element) return;
  if (is_inline_code(n)) {
    out.push_back(n);
    return;
  }
  for (auto c : n.children()) kept_nodes(c, out);
}

std::string Chapter::block_text_with_code(std::size_t i) const {
  const Unit& u = units_[i];
  if (u.kind == Unit::kAttribute) return block_text(i);
  std::string s;
  for (auto n : u.nodes) text_with_code(n, s);
  return s;
}

bool Chapter::block_plain(std::size_t i) const {
  const Unit& u = units_[i];
  if (u.kind == Unit::kAttribute) return true;
  auto plain = [](const pugi::xml_node& n) {
    if (n.type() != pugi::node_element) return true;
    return is_inline_code(n);
  };
  return std::all_of(u.nodes.begin(), u.nodes.end(), plain);
}

std::string Chapter::block_label_markup(std::size_t i) const {
  const Unit& u = units_[i];
  std::string out;
  if (u.kind == Unit::kAttribute) {
    append_escaped_text(out, block_text(i).c_str());
    return out;
  }
  std::function<void(const pugi::xml_node&)> write = [&](const pugi::xml_node& n) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      append_escaped_text(out, n.value());
    } else if (n.type() == pugi::node_element && !is_opaque(n)) {
      if (is_inline_code(n)) {
        write_xhtml(out, n);
      } else {
        for (auto c : n.children()) write(c);
      }
    }
  };
  for (auto n : u.nodes) write(n);
  return out;
}

bool Chapter::set_block_markup(std::size_t i, const std::string& markup) {
  Unit& u = units_[i];
  if (u.kind == Unit::kAttribute) return set_block_inner(i, markup);
  pugi::xml_document frag;
  if (!parse_fragment(frag, markup) || u.nodes.empty()) return false;
  std::vector<pugi::xml_node> given;
  std::function<void(pugi::xml_node)> find_code = [&](pugi::xml_node n) {
    for (auto c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      if (is_inline_code(c)) given.push_back(c);
      else find_code(c);
    }
  };
  find_code(frag.document_element());
  std::vector<pugi::xml_node> kept;
  for (auto n : u.nodes) kept_nodes(n, kept);
  if (given.size() != kept.size()) return false;
  // Each piece of code in the markup must be one of the unit's own, as it stands.
  std::vector<std::string> kept_text;
  for (auto k : kept) kept_text.push_back(xhtml_string(k));
  std::vector<bool> used(kept.size(), false);
  std::vector<std::size_t> match;
  for (auto g : given) {
    std::string text = xhtml_string(g);
    std::size_t k = 0;
    while (k < kept.size() && (used[k] || kept_text[k] != text)) ++k;
    if (k == kept.size()) return false;
    used[k] = true;
    match.push_back(k);
  }
  for (std::size_t j = 0; j < given.size(); ++j) {
    given[j].parent().insert_copy_before(kept[match[j]], given[j]);
    given[j].parent().remove_child(given[j]);
  }
  set_run_nodes(u, frag.document_element());
  return true;
}

std::string Chapter::block_container(std::size_t i) const {
  const Unit& u = units_[i];
  if (u.kind != Unit::kRun) return {};
  pugi::xml_node p = u.parent;
  while (p && !is_block(p)) p = p.parent();
  return p ? local_name(p) : "";
}

pugi::xml_node Chapter::block_node(std::size_t i) const {
  const Unit& u = units_[i];
  if (u.kind != Unit::kRun) return attribute_element(u);
  return u.parent;
}

// Swaps the placeholders of a fragment for copies of the kept nodes; false when they do not
// match one to one.
static bool restore_kept(pugi::xml_node root, const std::vector<pugi::xml_node>& kept) {
  std::vector<pugi::xml_node> marks;
  each_element_below(root, [&](const pugi::xml_node& n) {
    if (std::strcmp(n.name(), kKeep) == 0) marks.push_back(n);
  });
  if (marks.size() != kept.size()) return false;
  std::vector<bool> used(kept.size(), false);
  for (auto m : marks) {
    std::size_t k = m.attribute("n").as_uint(static_cast<unsigned>(kept.size()));
    if (k >= kept.size() || used[k]) return false;
    used[k] = true;
    m.parent().insert_copy_before(kept[k], m);
    m.parent().remove_child(m);
  }
  return true;
}

void Chapter::set_run_nodes(Unit& u, const pugi::xml_node& fragment_root) {
  pugi::xml_node before = u.nodes.front();
  std::vector<pugi::xml_node> fresh;
  for (auto c : fragment_root.children()) fresh.push_back(u.parent.insert_copy_before(c, before));
  for (auto n : u.nodes) u.parent.remove_child(n);
  u.nodes = fresh;
}

bool Chapter::set_block_inner(std::size_t i, const std::string& markup) {
  pugi::xml_document frag;
  if (!parse_fragment(frag, markup)) return false;
  return set_block_inner(i, frag);
}

bool Chapter::set_block_inner(std::size_t i, pugi::xml_document& frag) {
  Unit& u = units_[i];
  if (!fits_at(u.parent, frag)) return false;
  pugi::xml_node root = frag.document_element();
  if (u.kind == Unit::kAttribute) {
    if (root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; })) return false;
    auto el = attribute_element(u);
    if (!el) return false;
    el.attribute(u.attribute.c_str()).set_value(root.text().get());
    return true;
  }
  std::vector<pugi::xml_node> kept;
  for (auto n : u.nodes) kept_nodes(n, kept);
  if (!restore_kept(root, kept)) return false;
  if (u.nodes.empty()) return false;
  set_run_nodes(u, root);
  return true;
}

pugi::xml_node Chapter::read_answer(const std::string& markup) {
  // The holder stands for read_fragment's wrapping element; as a fragment of its own it may hold
  // text alone, as the wrapping element may.
  pugi::xml_node holder = doc_.append_child("orvik-fragment");
  std::string scratch;
  const std::string& text = normalize_entities(markup, scratch);
  pugi::xml_parse_result r = holder.append_buffer(text.data(), text.size(),
                                                  pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
                                                  pugi::encoding_utf8);
  // The wrapping element counts as a level, as it does for read_fragment.
  if (!r || 1 + markup_depth(holder) > kMaxMarkupDepth) {
    doc_.remove_child(holder);
    return {};
  }
  return holder;
}

void Chapter::drop_answer(pugi::xml_node answer) {
  if (answer && answer.parent() == doc_) doc_.remove_child(answer);
}

bool Chapter::set_block_answer(std::size_t i, pugi::xml_node answer) {
  struct UsedUp {
    Chapter& c;
    pugi::xml_node n;
    ~UsedUp() { c.drop_answer(n); }
  } used_up{*this, answer};
  if (!answer || answer.parent() != doc_) return false;
  Unit& u = units_[i];
  std::size_t above = 0;
  for (auto p = u.parent; p; p = p.parent()) ++above;
  if (above + markup_depth(answer) > kMaxMarkupDepth) return false;
  if (u.kind == Unit::kAttribute) {
    if (answer.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; })) return false;
    auto el = attribute_element(u);
    if (!el) return false;
    el.attribute(u.attribute.c_str()).set_value(answer.text().get());
    return true;
  }
  std::vector<pugi::xml_node> kept;
  for (auto n : u.nodes) kept_nodes(n, kept);
  if (!restore_kept(answer, kept)) return false;
  if (u.nodes.empty()) return false;
  pugi::xml_node before = u.nodes.front();
  std::vector<pugi::xml_node> fresh;
  for (pugi::xml_node c = answer.first_child(), next; c; c = next) {
    next = c.next_sibling();
    fresh.push_back(u.parent.insert_move_before(c, before));
  }
  for (auto n : u.nodes) u.parent.remove_child(n);
  u.nodes = std::move(fresh);
  return true;
}

namespace {
void add_link_targets(const pugi::xml_node& n, std::vector<std::string>& out) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name = a.name();
    if (name.starts_with("xmlns") && (name.size() == 5 || name[5] == ':')) continue;
    std::string_view local = name.substr(name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1);
    if (local == "href" || local == "src" || local == "id") out.push_back(std::string(name) + "=" + a.value());
  }
}

bool in_foreign_content(const pugi::xml_node& n) {
  for (auto p = n; p; p = p.parent()) {
    std::string_view ln = local_name(p);
    if (p.type() == pugi::node_element && (ln == "svg" || ln == "math")) return true;
  }
  return false;
}

// The elements of a unit's markup as block_inner writes them: inline code becomes a placeholder
// (no links of its own), script and style are written as their text.
void written_link_targets(const pugi::xml_node& n, std::vector<std::string>& out) {
  if (n.type() != pugi::node_element || is_inline_code(n)) return;
  add_link_targets(n, out);
  std::string_view ln = local_name(n);
  if ((ln == "script" || ln == "style") && !in_foreign_content(n)) return;
  for (auto c : n.children()) written_link_targets(c, out);
}
}  // namespace

std::vector<std::string> link_targets(const pugi::xml_node& root) {
  std::vector<std::string> out;
  std::vector<pugi::xml_node> todo{root};
  while (!todo.empty()) {
    pugi::xml_node n = todo.back();
    todo.pop_back();
    add_link_targets(n, out);
    for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) todo.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::string>> Chapter::block_link_targets(std::size_t i) const {
  if (from_html_) return std::nullopt;
  std::vector<std::string> out;
  const Unit& u = units_[i];
  if (u.kind == Unit::kRun)
    for (auto n : u.nodes) written_link_targets(n, out);
  std::sort(out.begin(), out.end());
  return out;
}

bool Chapter::set_block_bilingual(std::size_t i, const std::string& translation, bool translation_first) {
  Unit& u = units_[i];
  if (u.kind == Unit::kAttribute) return set_block_inner(i, translation);
  pugi::xml_document frag;
  if (!parse_fragment(frag, translation) || !fits_at(u.parent, frag)) return false;
  std::vector<pugi::xml_node> kept;
  for (auto n : u.nodes) kept_nodes(n, kept);
  if (!restore_kept(frag.document_element(), kept)) return false;
  pugi::xml_node b = u.parent;
  std::string ln = local_name(b);
  bool whole = true;
  for (auto c : b.children())
    if (c.type() == pugi::node_element && std::find(u.nodes.begin(), u.nodes.end(), c) == u.nodes.end()) whole = false;
  bool sibling_form = whole && (ln == "p" || ln == "div" || ln == "blockquote" || (ln.size() == 2 && ln[0] == 'h'));
  if (sibling_form && b.parent()) {
    pugi::xml_node copy = translation_first ? b.parent().insert_copy_before(b, b) : b.parent().insert_copy_after(b, b);
    strip_ids(copy);
    // The original keeps its ids and place; the copy, without ids, carries the translation.
    pugi::xml_node tr = copy;
    while (tr.first_child()) tr.remove_child(tr.first_child());
    for (auto c : frag.document_element().children()) tr.append_copy(c);
    std::string cls = tr.attribute("class").value();
    if (tr.attribute("class"))
      tr.attribute("class").set_value((cls + " orvik-translation").c_str());
    else
      tr.append_attribute("class") = "orvik-translation";
    return true;
  }
  if (ln == "title") return set_block_inner(i, translation);
  // Inside list items, cells and captions both versions share the element.
  pugi::xml_document built;
  pugi::xml_node holder = built.append_child("orvik-fragment");
  auto add_tr = [&] {
    pugi::xml_node s = holder.append_child("span");
    s.append_attribute("class") = "orvik-translation";
    for (auto c : frag.document_element().children()) s.append_copy(c);
  };
  auto add_orig = [&] {
    pugi::xml_node s = holder.append_child("span");
    s.append_attribute("class") = "orvik-original";
    for (auto n : u.nodes) s.append_copy(n);
  };
  if (translation_first) {
    add_tr();
    holder.append_child("br");
    add_orig();
  } else {
    add_orig();
    holder.append_child("br");
    add_tr();
  }
  set_run_nodes(u, holder);
  return true;
}

std::string collapse_space(const std::string& s) {
  std::string t;
  bool sp = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
      sp = !t.empty();
    } else {
      if (sp) t.push_back(' ');
      sp = false;
      t.push_back(ch);
    }
  }
  return t;
}

std::string Chapter::label() const {
  // The first heading of each level and the first title element, in one walk.
  pugi::xml_node root = doc_.document_element();
  pugi::xml_node first[6], title;
  each_element_below(root, [&](const pugi::xml_node& n) {
    std::string_view ln = xpath_local_name(n);
    if (ln.size() == 2 && ln[0] == 'h' && ln[1] >= '1' && ln[1] <= '6') {
      if (!first[ln[1] - '1']) first[ln[1] - '1'] = n;
    } else if (ln == "title" && !title) {
      title = n;
    }
  });
  for (const pugi::xml_node& h : first) {
    if (!h) continue;
    std::string s;
    text_with_code(h, s);
    if (std::string t = collapse_space(s); !t.empty()) return t;
  }
  if (title) return title.text().as_string();
  return {};
}

std::vector<pugi::xml_node> heading_elements(const pugi::xml_document& doc) {
  std::vector<pugi::xml_node> out;
  each_element_below(doc, [&](const pugi::xml_node& n) {
    std::string_view ln = xpath_local_name(n);
    if (ln.size() == 2 && ln[0] == 'h' && ln[1] >= '1' && ln[1] <= '6') out.push_back(n);
  });
  return out;
}

std::string Chapter::declared_language() const {
  pugi::xml_node root = doc_.document_element();
  if (auto a = root.attribute("xml:lang"); a && *a.value()) return a.value();
  return root.attribute("lang").value();
}

void Chapter::set_language(const std::string& lang, bool html5, const std::string& source) {
  pugi::xml_node root = doc_.document_element();
  std::string src = primary_subtag(source.empty() ? declared_language() : source);
  std::function<void(pugi::xml_node)> retag = [&](pugi::xml_node n) {
    for (auto c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      for (const char* a : {"xml:lang", "lang"})
        if (auto at = c.attribute(a); at && !src.empty() && primary_subtag(at.value()) == src) at.set_value(lang.c_str());
      retag(c);
    }
  };
  retag(root);
  for (const char* a : {"xml:lang", "lang"}) {
    if (root.attribute(a))
      root.attribute(a).set_value(lang.c_str());
    else if (html5 || from_html_ || std::string(a) == "xml:lang")
      root.append_attribute(a) = lang.c_str();
  }
}

std::string Chapter::serialize() const {
  std::string out;
  if (!doc_.first_child() || doc_.first_child().type() != pugi::node_declaration)
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  write_xhtml(out, doc_);
  return out;
}

std::string text_with_code_of(const pugi::xml_node& n) {
  std::string s;
  text_with_code(n, s);
  return s;
}

bool only_code(const pugi::xml_node& n) {
  std::string visible, all;
  visible_text(n, visible);
  text_with_code(n, all);
  return !blank(all) && !worth_sending(visible);
}

namespace {
// The tags of a fragment one at a time, as tag_sequence lists them.
struct TagReader {
  std::string_view v;
  std::size_t i = 0;
  struct Tag {
    std::string_view name;
    bool closing = false, self = false;
    bool operator==(const Tag&) const = default;
  };
  std::optional<Tag> next() {
    for (; i < v.size(); ++i) {
      if (v[i] != '<') continue;
      std::size_t end = v.find('>', i);
      if (end == std::string_view::npos) {
        i = v.size();
        return std::nullopt;
      }
      std::string_view inside = v.substr(i + 1, end - i - 1);
      Tag t;
      t.closing = !inside.empty() && inside[0] == '/';
      t.self = !inside.empty() && inside.back() == '/';
      std::size_t s = t.closing ? 1 : 0;
      std::size_t e = inside.find_first_of(" \t\r\n/>", s);
      t.name = inside.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
      i = end;
      if (t.name.empty() || t.name[0] == '!' || t.name[0] == '?') continue;
      ++i;
      return t;
    }
    return std::nullopt;
  }
};
}  // namespace

bool same_tags(const std::string& a, const std::string& b, bool& any) {
  // Most answers keep their source's tags in order: that is read without building either list.
  TagReader ra{a}, rb{b};
  any = false;
  for (;;) {
    auto ta = ra.next(), tb = rb.next();
    if (!ta && !tb) return true;
    any = true;
    if (ta != tb) break;
  }
  auto x = tag_sequence(a), y = tag_sequence(b);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::vector<std::string> tag_sequence(const std::string& m) {
  std::vector<std::string> out;
  const std::string_view v = m;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '<') continue;
    std::size_t end = v.find('>', i);
    if (end == std::string_view::npos) break;
    std::string_view inside = v.substr(i + 1, end - i - 1);
    bool closing = !inside.empty() && inside[0] == '/';
    bool self = !inside.empty() && inside.back() == '/';
    std::size_t s = closing ? 1 : 0;
    std::size_t e = inside.find_first_of(" \t\r\n/>", s);
    std::string_view name = inside.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
    i = end;
    if (name.empty() || name[0] == '!' || name[0] == '?') continue;
    std::string tag;
    tag.reserve(name.size() + 2);
    if (closing) tag += '/';
    tag += name;
    if (self) tag += '/';
    out.push_back(std::move(tag));
  }
  return out;
}

bool read_fragment(pugi::xml_document& frag, const std::string& markup) { return parse_fragment(frag, markup); }

bool fragment_well_formed(const std::string& markup) {
  pugi::xml_document frag;
  return parse_fragment(frag, markup);
}

std::string fragment_text(const std::string& m) {
  std::string out;
  bool in_tag = false;
  for (char c : m) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c);
  }
  return out;
}

}  // namespace orvik::engine
