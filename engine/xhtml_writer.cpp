/*
 * Serialises a pugixml tree by recursive descent, appending to one output string. At each node the
 * caller's override is asked first, and otherwise the node type decides the form. Elements escape
 * their attributes, then either close themselves, write script or style content raw, or recurse
 * into their children. Whether an element lies within svg or math changes several of these
 * choices, because HTML parsers follow different rules there.
 */
#include "xhtml_writer.hpp"

#include <cstring>
#include <set>
#include <string_view>

namespace orvik::engine {

namespace {

// The result points into the node's own name, so it must not outlive the node or a renaming of it.
const char* local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool is_void(const pugi::xml_node& n) {
  // A prefixed name is never void here, as an HTML parser does not know "x:br" as br.
  static const std::set<std::string_view> names = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                                   "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::strchr(n.name(), ':') == nullptr && names.count(n.name()) > 0;
}

// Inside svg and math an HTML parser reads self-closed elements as XML does.
bool in_foreign(const pugi::xml_node& n) {
  // The walk starts at the node itself, so the svg or math element counts as foreign too.
  for (auto p = n; p; p = p.parent()) {
    std::string_view ln = local_name(p);
    if (p.type() == pugi::node_element && (ln == "svg" || ln == "math")) return true;
  }
  return false;
}

void write_raw_text_element(std::string& out, const pugi::xml_node& n) {
  std::string text;
  // Only text and CDATA children are gathered; a comment or element child is not written.
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  bool script = std::string_view(local_name(n)) == "script";
  if (text.find_first_of("<&") == std::string::npos) {
    out += text;
    return;
  }
  // The markers are comments to the script or style language, so an HTML parser (which reads the
  // content as raw text) and an XML parser (which reads the CDATA section) see the same code.
  std::string safe;
  for (std::size_t pos = 0;;) {
    std::size_t end = text.find("]]>", pos);
    if (end == std::string::npos) {
      safe.append(text, pos);
      break;
    }
    // A CDATA section ends at the first "]]>", so that sequence is split over two sections.
    // "a]]>b" becomes "a]]]]><![CDATA[>b", which an XML parser joins back to "a]]>b".
    safe.append(text, pos, end - pos).append("]]]]><![CDATA[>");
    pos = end + 3;
  }
  if (script)
    out += "//<![CDATA[\n" + safe + "\n//]]>";
  else
    out += "/*<![CDATA[*/" + safe + "/*]]>*/";
}

}  // namespace

void append_escaped_text(std::string& out, const char* s) {
  for (; *s; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(*s);
    }
  }
}

// Tab, newline and carriage return are written as references because an XML parser turns the
// literal characters into spaces in an attribute value.
void append_escaped_attribute(std::string& out, const char* s) {
  for (; *s; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(*s);
    }
  }
}

void write_xhtml(std::string& out, const pugi::xml_node& n, const NodeOverride& override_node) {
  // An empty override is skipped. One that returns false must not have appended anything, as its
  // text would stay in front of the normal output. The children of a script or style element
  // written raw are not offered to it.
  if (override_node && override_node(n, out)) return;
  switch (n.type()) {
    case pugi::node_document:
      for (auto c : n.children()) {
        write_xhtml(out, c, override_node);
        if (c.type() == pugi::node_declaration || c.type() == pugi::node_doctype) out.push_back('\n');
      }
      return;
    case pugi::node_declaration:
      out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
      return;
    case pugi::node_doctype:
      out += "<!DOCTYPE ";
      out += n.value();
      out += ">";
      return;
    case pugi::node_pi:
      out += "<?";
      out += n.name();
      if (*n.value()) out += std::string(" ") + n.value();
      out += "?>";
      return;
    case pugi::node_comment: {
      std::string v = n.value();
      // XML forbids "--" within a comment. The search restarts after each replacement, so runs are
      // fully broken up: "---" becomes "- --" and then "- - -". A final hyphen gets a space below,
      // or it would run into the closing marker.
      for (std::size_t p; (p = v.find("--")) != std::string::npos;) v.replace(p, 2, "- -");
      if (!v.empty() && v.back() == '-') v.push_back(' ');
      out += "<!--" + v + "-->";
      return;
    }
    case pugi::node_pcdata:
    case pugi::node_cdata:
      // Outside svg and math an HTML parser takes a CDATA section for a comment, and its text
      // would vanish from the page.
      if (n.type() == pugi::node_cdata && in_foreign(n)) {
        out += std::string("<![CDATA[") + n.value() + "]]>";
        return;
      }
      append_escaped_text(out, n.value());
      return;
    case pugi::node_element: {
      out.push_back('<');
      out += n.name();
      for (auto a : n.attributes()) {
        out.push_back(' ');
        out += a.name();
        out += "=\"";
        append_escaped_attribute(out, a.value());
        out.push_back('"');
      }
      bool empty = !n.first_child();
      // A void element that does have children is not self-closed, so its content is kept.
      if (empty && (is_void(n) || in_foreign(n))) {
        out += "/>";
        return;
      }
      out.push_back('>');
      std::string_view ln = local_name(n);
      // Within svg or math, HTML parsers decode entities even in script and style, so the normal
      // escaping applies there.
      if ((ln == "script" || ln == "style") && !in_foreign(n))
        write_raw_text_element(out, n);
      else
        for (auto c : n.children()) write_xhtml(out, c, override_node);
      out += "</";
      out += n.name();
      out.push_back('>');
      return;
    }
    default:
      return;
  }
}

std::string xhtml_string(const pugi::xml_node& node) {
  std::string out;
  write_xhtml(out, node);
  return out;
}

}  // namespace orvik::engine
