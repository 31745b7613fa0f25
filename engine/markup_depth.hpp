#pragma once
// How deep book and web markup may nest. A hostile or broken file can nest elements tens of
// thousands deep; the XML and HTML parsers build such a tree without recursion, but the walkers
// that read it afterwards (units, writing, extraction) would exhaust the stack. Every document
// parsed from a book or a page is measured (without recursion) before anything walks it, and
// refused past the limit with `kMarkupTooDeep`, which callers report per chapter.
#include <cstddef>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

namespace orvik::engine {

// Far beyond any real book (a few dozen levels), well within what the walkers' stacks take.
inline constexpr std::size_t kMaxMarkupDepth = 6000;
inline constexpr const char* kMarkupTooDeep = "this chapter is nested too deeply to read";

class MarkupTooDeep : public std::runtime_error {
 public:
  MarkupTooDeep() : std::runtime_error(kMarkupTooDeep) {}
};

// The deepest element nesting below `root` (root's children are at 1), counted without recursion;
// stops counting once `stop_at` is passed.
std::size_t markup_depth(const pugi::xml_node& root, std::size_t stop_at = kMaxMarkupDepth + 1);
// Throws MarkupTooDeep when `root` nests deeper than kMaxMarkupDepth.
void check_markup_depth(const pugi::xml_node& root);

// pugixml's load_buffer, then the depth check (throws MarkupTooDeep; the document is reset first).
pugi::xml_parse_result load_markup(pugi::xml_document& doc, const void* data, std::size_t size,
                                   unsigned options = pugi::parse_default,
                                   pugi::xml_encoding encoding = pugi::encoding_auto);
inline pugi::xml_parse_result load_markup(pugi::xml_document& doc, const std::string& text,
                                          unsigned options = pugi::parse_default,
                                          pugi::xml_encoding encoding = pugi::encoding_auto) {
  return load_markup(doc, text.data(), text.size(), options, encoding);
}

}  // namespace orvik::engine
