#include "html_reader.hpp"

#include <gumbo.h>

#include <memory>
#include <string_view>

namespace orvik::engine {

namespace {

struct GumboDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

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

std::string element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string n(piece.data ? piece.data : "", piece.length);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

void add_children(pugi::xml_node into, const GumboVector& children, int depth);

void add_node(pugi::xml_node into, const GumboNode* n, int depth) {
  switch (n->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = n->v.element;
      std::string name = element_name(e);
      if (!valid_xml_name(name) || depth > 512) return;
      pugi::xml_node el = into.append_child(name.c_str());
      if (name == "html") el.append_attribute("xmlns") = "http://www.w3.org/1999/xhtml";
      if (name == "svg" && e.tag_namespace == GUMBO_NAMESPACE_SVG) el.append_attribute("xmlns") = "http://www.w3.org/2000/svg";
      if (name == "math" && e.tag_namespace == GUMBO_NAMESPACE_MATHML)
        el.append_attribute("xmlns") = "http://www.w3.org/1998/Math/MathML";
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        std::string an = a->name;
        if (an == "xmlns" || !valid_xml_name(an) || el.attribute(an.c_str())) continue;
        el.append_attribute(an.c_str()) = a->value;
      }
      add_children(el, e.children, depth + 1);
      return;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      into.append_child(pugi::node_pcdata).set_value(n->v.text.text);
      return;
    case GUMBO_NODE_COMMENT:
      into.append_child(pugi::node_comment).set_value(n->v.text.text);
      return;
    default:
      return;
  }
}

void add_children(pugi::xml_node into, const GumboVector& children, int depth) {
  for (unsigned i = 0; i < children.length; ++i) add_node(into, static_cast<const GumboNode*>(children.data[i]), depth);
}

}  // namespace

bool read_html_document(const std::string& html, pugi::xml_document& doc) {
  std::unique_ptr<GumboOutput, GumboDeleter> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (!out || !out->root) return false;
  doc.reset();
  doc.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
  // The page's own document type, when it has one.
  const GumboDocument& d = out->document->v.document;
  if (d.has_doctype) {
    std::string dt = d.name && *d.name ? d.name : "html";
    if (d.public_identifier && *d.public_identifier) {
      dt += std::string(" PUBLIC \"") + d.public_identifier + "\"";
      if (d.system_identifier && *d.system_identifier) dt += std::string(" \"") + d.system_identifier + "\"";
    } else if (d.system_identifier && *d.system_identifier) {
      dt += std::string(" SYSTEM \"") + d.system_identifier + "\"";
    }
    doc.append_child(pugi::node_doctype).set_value(dt.c_str());
  }
  add_node(doc, out->root, 0);
  return static_cast<bool>(doc.document_element());
}

}  // namespace orvik::engine
