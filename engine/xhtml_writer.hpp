#pragma once
// Writing XHTML that XML and HTML parsers read as the same tree: every non-void element gets an
// explicit end tag (an HTML parser reads `<a id="n"/>` as an open `a`), void elements are written
// self-closed, `style` and `script` content is written unescaped (inside CDATA markers commented
// out for the other language when it holds `<` or `&`), and CDATA sections elsewhere become
// escaped text. Any XML declaration is written as UTF-8's, which the output always is.
#include <functional>
#include <string>

#include <pugixml.hpp>

namespace orvik::engine {

// Lets the caller write a node its own way (true: written, skip the node).
using NodeOverride = std::function<bool(const pugi::xml_node& node, std::string& out)>;

void write_xhtml(std::string& out, const pugi::xml_node& node, const NodeOverride& override_node = {});
std::string xhtml_string(const pugi::xml_node& node);

// Text and attribute escaping of the writer.
void append_escaped_text(std::string& out, const char* text);
void append_escaped_attribute(std::string& out, const char* text);

}  // namespace orvik::engine
