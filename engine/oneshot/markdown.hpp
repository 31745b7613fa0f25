#pragma once
// A small Markdown renderer for pasted and imported texts: ATX and underlined (setext) headings, paragraphs, lists,
// quotes, fenced code, rules, tables are kept as paragraphs; inline emphasis, code, links and
// pictures. Raw HTML in the text is shown as text (the output is always well-formed XHTML).
#include <string>

namespace orvik::engine {

std::string render_markdown(const std::string& text);
// Plain text: paragraphs at blank lines.
std::string render_plain_text(const std::string& text);

}  // namespace orvik::engine
