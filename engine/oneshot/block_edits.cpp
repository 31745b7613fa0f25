// Changes of single blocks shared by the corrections and the structure pass.
#include "oneshot/block_edits.hpp"

#include <cstring>
#include <locale.h>
#include <wctype.h>
#include <fmt/format.h>
#include <stdexcept>

#include "common/utf8.hpp"
#include "oneshot/source_book.hpp"
#include "oneshot/text.hpp"

namespace orvik::engine {

void text_nodes(const pugi::xml_node& n, std::vector<pugi::xml_node>& out) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
      out.push_back(c);
    else if (c.type() == pugi::node_element && std::strcmp(local_name(c), "script") != 0 &&
             std::strcmp(local_name(c), "style") != 0)
      text_nodes(c, out);
  }
}

void copy_attributes(pugi::xml_node to, const pugi::xml_node& from) {
  for (auto a : from.attributes())
    if (std::string(a.name()) != "id") to.append_attribute(a.name()) = a.value();
}

// Removes an element and then every ancestor left without text or elements, up to the body.
void remove_pruned(pugi::xml_node n) {
  pugi::xml_node parent = n.parent();
  parent.remove_child(n);
  while (parent && std::strcmp(local_name(parent), "body") != 0) {
    bool empty = true;
    for (auto c : parent.children())
      if (c.type() == pugi::node_element || (c.type() == pugi::node_pcdata && !trim_unicode(c.value()).empty()))
        empty = false;
    if (!empty) break;
    pugi::xml_node up = parent.parent();
    up.remove_child(parent);
    parent = up;
  }
}

bool starts_lower(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c >= 'a' && c <= 'z';
  int n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (s.size() < static_cast<std::size_t>(n)) return false;
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  // The C library's Unicode character classes, from a locale object of its own (the process's
  // locale is left as it is).
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8) return iswlower_l(static_cast<wint_t>(cp), utf8) != 0;
  // Without it: Latin-1 and Latin Extended-A.
  if (cp >= 0xDF && cp <= 0xFF) return cp != 0xF7;
  if (cp >= 0x100 && cp <= 0x17F) return cp % 2 == 1;
  return false;
}

// Joins the block after `upper` into it.
void merge_into(pugi::xml_node upper, pugi::xml_node lower) {
  std::string a = block_was(upper), b = block_was(lower);
  bool dehyphen = !a.empty() && a.back() == '-' && starts_lower(b);
  std::vector<pugi::xml_node> ta, tb;
  text_nodes(upper, ta);
  text_nodes(lower, tb);
  // Trailing white space of the upper block and leading white space of the lower one go.
  for (auto it = ta.rbegin(); it != ta.rend(); ++it) {
    std::string v = it->value();
    std::string_view tv = trim_unicode(v);
    std::string kept = v.substr(0, static_cast<std::size_t>(tv.data() - v.data()) + tv.size());
    if (dehyphen && !kept.empty() && kept.back() == '-') {
      kept.pop_back();
      it->set_value(kept.c_str());
      break;
    }
    it->set_value(kept.c_str());
    if (!kept.empty()) break;
  }
  for (auto& n : tb) {
    std::string v = n.value();
    std::string_view tv = trim_unicode(v);
    n.set_value(std::string(v.substr(static_cast<std::size_t>(tv.data() - v.data()))).c_str());
    if (!tv.empty()) break;
  }
  if (!dehyphen) upper.append_child(pugi::node_pcdata).set_value(" ");
  for (pugi::xml_node n = lower.first_child(); n;) {
    pugi::xml_node next = n.next_sibling();
    upper.append_move(n);
    n = next;
  }
  remove_pruned(lower);
}

pugi::xml_node quote_of(pugi::xml_node block) {
  for (pugi::xml_node n = block; n && std::strcmp(local_name(n), "body") != 0; n = n.parent())
    if (std::strcmp(local_name(n), "blockquote") == 0) return n;
  return {};
}

// Takes a block out of the quotation it stands in, keeping the order of the text.
static void unquote(pugi::xml_node block) {
  pugi::xml_node q = quote_of(block);
  if (!q) return;
  if (q == block) {
    block.set_name("p");
    return;
  }
  pugi::xml_node top = block;
  while (top.parent() != q) top = top.parent();
  // The quotation's part after the block becomes a quotation of its own.
  if (top.next_sibling()) {
    auto rest = q.parent().insert_child_after("blockquote", q);
    copy_attributes(rest, q);
    for (pugi::xml_node n = top.next_sibling(); n;) {
      pugi::xml_node next = n.next_sibling();
      rest.append_move(n);
      n = next;
    }
  }
  q.parent().insert_move_after(top, q);
  bool empty = true;
  for (auto c : q.children())
    if (c.type() == pugi::node_element || (c.type() == pugi::node_pcdata && !trim_unicode(c.value()).empty())) empty = false;
  if (empty) q.parent().remove_child(q);
}

static void set_kind_class(pugi::xml_node block, const std::string& kind) {
  std::string cls = block.attribute("class").value();
  std::string out;
  for (std::size_t i = 0; i < cls.size();) {
    std::size_t j = cls.find(' ', i);
    if (j == std::string::npos) j = cls.size();
    std::string word = cls.substr(i, j - i);
    if (!word.empty() && word != "orvik-verse" && word != "orvik-listitem" && word != "orvik-caption")
      out += (out.empty() ? "" : " ") + word;
    i = j + 1;
  }
  if (!kind.empty()) out += (out.empty() ? "" : " ") + std::string("orvik-") + kind;
  if (out.empty())
    block.remove_attribute("class");
  else if (block.attribute("class"))
    block.attribute("class").set_value(out.c_str());
  else
    block.append_attribute("class") = out.c_str();
}

void set_kind(pugi::xml_node block, const std::string& kind) {
  if (kind == "quote") {
    set_kind_class(block, "");
    if (quote_of(block)) return;
    auto q = block.parent().insert_child_before("blockquote", block);
    q.append_move(block);
    return;
  }
  if (kind != "para" && kind != "verse" && kind != "listitem" && kind != "caption")
    throw std::invalid_argument(fmt::format("unknown paragraph type {}", kind));
  unquote(block);
  set_kind_class(block, kind == "para" ? "" : kind);
}

}  // namespace orvik::engine
