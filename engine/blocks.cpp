#include "blocks.hpp"

#include <cstring>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sstream>

namespace orvik::engine {

namespace {

const std::set<std::string> kBlockNames = {"p",  "h1", "h2",         "h3", "h4", "h5", "h6", "li",  "blockquote",
                                           "figcaption", "dt", "dd", "td", "th", "pre", "div", "span"};

const char* local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool is_block(const pugi::xml_node& n) {
  if (n.type() != pugi::node_element) return false;
  std::string ln = local_name(n);
  if (!kBlockNames.count(ln)) return false;
  if (ln == "span") return !n.attribute("data-orvik-run").empty();
  return true;
}

bool has_block_inside(const pugi::xml_node& n) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (is_block(c) || has_block_inside(c)) return true;
  }
  return false;
}

void collect(const pugi::xml_node& n, std::vector<pugi::xml_node>& out) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (is_block(c) && !has_block_inside(c)) {
      out.push_back(c);
    } else {
      collect(c, out);
    }
  }
}

constexpr unsigned kParse = pugi::parse_full | pugi::parse_ws_pcdata;

const std::map<std::string, int>& entity_table() {
  static const std::map<std::string, int> t = {
      {"nbsp", 160},   {"iexcl", 161},  {"cent", 162},   {"pound", 163},  {"yen", 165},    {"sect", 167},
      {"copy", 169},   {"laquo", 171},  {"reg", 174},    {"deg", 176},    {"plusmn", 177}, {"middot", 183},
      {"raquo", 187},  {"iquest", 191}, {"Agrave", 192}, {"Aacute", 193}, {"Auml", 196},   {"Ccedil", 199},
      {"Egrave", 200}, {"Eacute", 201}, {"Ouml", 214},   {"times", 215},  {"Uuml", 220},   {"szlig", 223},
      {"agrave", 224}, {"aacute", 225}, {"acirc", 226},  {"auml", 228},   {"ccedil", 231}, {"egrave", 232},
      {"eacute", 233}, {"ecirc", 234},  {"euml", 235},   {"iacute", 237}, {"icirc", 238},  {"iuml", 239},
      {"ntilde", 241}, {"oacute", 243}, {"ocirc", 244},  {"ouml", 246},   {"divide", 247}, {"uacute", 250},
      {"ucirc", 251},  {"uuml", 252},   {"ndash", 8211}, {"mdash", 8212}, {"lsquo", 8216}, {"rsquo", 8217},
      {"sbquo", 8218}, {"ldquo", 8220}, {"rdquo", 8221}, {"bdquo", 8222}, {"dagger", 8224}, {"bull", 8226},
      {"hellip", 8230}, {"prime", 8242}, {"lsaquo", 8249}, {"rsaquo", 8250}, {"euro", 8364}, {"trade", 8482},
      {"thinsp", 8201}, {"ensp", 8194}, {"emsp", 8195},  {"shy", 173},    {"zwnj", 8204},  {"zwj", 8205}};
  return t;
}

}  // namespace

std::string normalize_entities(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      std::size_t semi = s.find(';', i + 1);
      if (semi != std::string::npos && semi - i <= 10) {
        std::string name = s.substr(i + 1, semi - i - 1);
        auto it = entity_table().find(name);
        if (it != entity_table().end()) {
          out += fmt::format("&#{};", it->second);
          i = semi;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::unique_ptr<Chapter> Chapter::parse(const std::string& xhtml) {
  std::unique_ptr<Chapter> c(new Chapter());
  std::string text = normalize_entities(xhtml);
  if (!c->doc_.load_buffer(text.data(), text.size(), kParse, pugi::encoding_utf8)) return nullptr;
  pugi::xml_node root = c->doc_.document_element();
  pugi::xml_node body;
  for (auto n : root.children())
    if (n.type() == pugi::node_element && std::strcmp(local_name(n), "body") == 0) body = n;
  if (!body) return nullptr;
  collect(body, c->blocks_);
  return c;
}

std::string Chapter::block_inner(std::size_t i) const {
  std::ostringstream os;
  for (auto c : blocks_[i].children()) c.print(os, "", pugi::format_raw);
  return os.str();
}

std::string Chapter::block_text(std::size_t i) const {
  std::string s;
  for (auto d : blocks_[i].select_nodes(".//text()")) s += d.node().value();
  return s;
}

std::string Chapter::block_name(std::size_t i) const { return local_name(blocks_[i]); }

static bool parse_fragment(pugi::xml_document& frag, const std::string& markup) {
  std::string wrapped = "<orvik-fragment>" + normalize_entities(markup) + "</orvik-fragment>";
  return static_cast<bool>(
      frag.load_buffer(wrapped.data(), wrapped.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8));
}

bool Chapter::set_block_inner(std::size_t i, const std::string& markup) {
  pugi::xml_document frag;
  if (!parse_fragment(frag, markup)) return false;
  pugi::xml_node b = blocks_[i];
  while (b.first_child()) b.remove_child(b.first_child());
  for (auto c : frag.document_element().children()) b.append_copy(c);
  return true;
}

static void strip_ids(pugi::xml_node n) {
  n.remove_attribute("id");
  for (auto c : n.children())
    if (c.type() == pugi::node_element) strip_ids(c);
}

bool Chapter::set_block_bilingual(std::size_t i, const std::string& translation, bool translation_first) {
  pugi::xml_document frag;
  if (!parse_fragment(frag, translation)) return false;
  pugi::xml_node b = blocks_[i];
  std::string ln = local_name(b);
  bool sibling_form = ln == "p" || ln == "div" || ln == "pre" || ln == "blockquote" || (ln.size() == 2 && ln[0] == 'h');
  if (sibling_form) {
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
  // Inside list items, cells and captions both versions share the element.
  std::vector<pugi::xml_node> old;
  for (auto c : b.children()) old.push_back(c);
  pugi::xml_document keep;
  pugi::xml_node orig_span = keep.append_child("span");
  orig_span.append_attribute("class") = "orvik-original";
  for (auto c : old) orig_span.append_copy(c);
  while (b.first_child()) b.remove_child(b.first_child());
  pugi::xml_node tr_span;
  auto add_tr = [&] {
    tr_span = b.append_child("span");
    tr_span.append_attribute("class") = "orvik-translation";
    for (auto c : frag.document_element().children()) tr_span.append_copy(c);
  };
  auto add_orig = [&] { b.append_copy(orig_span); };
  if (translation_first) {
    add_tr();
    b.append_child("br");
    add_orig();
  } else {
    add_orig();
    b.append_child("br");
    add_tr();
  }
  return true;
}

std::string Chapter::label() const {
  pugi::xml_node root = doc_.document_element();
  for (const char* h : {"h1", "h2", "h3", "h4", "h5", "h6"}) {
    auto x = root.select_node(fmt::format(".//*[local-name()='{}']", h).c_str());
    if (x) {
      std::string s;
      for (auto d : x.node().select_nodes(".//text()")) s += d.node().value();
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
      if (!t.empty()) return t;
    }
  }
  auto title = root.select_node(".//*[local-name()='title']");
  if (title) return title.node().text().as_string();
  return {};
}

void Chapter::set_language(const std::string& lang, bool html5) {
  pugi::xml_node root = doc_.document_element();
  for (const char* a : {"xml:lang", "lang"}) {
    if (root.attribute(a))
      root.attribute(a).set_value(lang.c_str());
    else if (html5 || std::string(a) == "xml:lang")
      root.append_attribute(a) = lang.c_str();
  }
}

std::string Chapter::serialize() const {
  std::ostringstream os;
  doc_.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return os.str();
}

std::vector<std::string> tag_sequence(const std::string& m) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] != '<') continue;
    std::size_t end = m.find('>', i);
    if (end == std::string::npos) break;
    std::string inside = m.substr(i + 1, end - i - 1);
    bool closing = !inside.empty() && inside[0] == '/';
    bool self = !inside.empty() && inside.back() == '/';
    std::size_t s = closing ? 1 : 0;
    std::size_t e = inside.find_first_of(" \t\r\n/>", s);
    std::string name = inside.substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (name.empty() || name[0] == '!' || name[0] == '?') {
      i = end;
      continue;
    }
    out.push_back((closing ? "/" : "") + name + (self ? "/" : ""));
    i = end;
  }
  return out;
}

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
