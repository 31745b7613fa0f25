#pragma once
// A tolerant HTML reader for chapters that are not well-formed XML: the page as an HTML parser
// builds it, turned into an XML document of the XHTML namespace.
#include <string>

#include <pugixml.hpp>

namespace orvik::engine {

// False when the parser gives no document element.
bool read_html_document(const std::string& html, pugi::xml_document& doc);

}  // namespace orvik::engine
