#pragma once
// A tolerant HTML reader for chapters that are not well-formed XML: the page as an HTML parser
// builds it, turned into an XML document of the XHTML namespace.
#include <cstddef>
#include <string>

#include <pugixml.hpp>

namespace orvik::engine {

// What reading changed in a page that is not well-formed.
struct HtmlRepairs {
  std::size_t stray_brackets = 0;  // a '<' that starts no tag, kept as the text it is
  std::size_t parse_errors = 0;    // faults the HTML parser mended (unclosed or misnested elements ...)
};

// False when the parser gives no document element; throws MarkupTooDeep past kMaxMarkupDepth.
// A '<' that an HTML parser would take for a tag whose name no markup can carry
// ("<debian-live@lists.debian.org>") is kept as text instead of vanishing as an element.
bool read_html_document(const std::string& html, pugi::xml_document& doc, HtmlRepairs* repairs = nullptr);

// `html` with every such '<' written as "&lt;"; `kept` counts them.
std::string keep_stray_brackets(const std::string& html, std::size_t& kept);

}  // namespace orvik::engine
