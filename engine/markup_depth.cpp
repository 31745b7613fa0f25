#include "markup_depth.hpp"

namespace orvik::engine {

std::size_t markup_depth(const pugi::xml_node& root, std::size_t stop_at) {
  std::size_t depth = 0, deepest = 0;
  pugi::xml_node n = root.first_child();
  if (!n) return 0;
  depth = 1;
  // Document order by links alone: down to the first child, else on to the next sibling, else up
  // until a parent has one.
  while (n) {
    if (depth > deepest) {
      deepest = depth;
      if (deepest >= stop_at) return deepest;
    }
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    while (n && n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return deepest;
}

void check_markup_depth(const pugi::xml_node& root) {
  if (markup_depth(root) > kMaxMarkupDepth) throw MarkupTooDeep();
}

pugi::xml_parse_result load_markup(pugi::xml_document& doc, const void* data, std::size_t size, unsigned options,
                                   pugi::xml_encoding encoding) {
  pugi::xml_parse_result r = doc.load_buffer(data, size, options, encoding);
  if (r && markup_depth(doc) > kMaxMarkupDepth) {
    doc.reset();
    throw MarkupTooDeep();
  }
  return r;
}

}  // namespace orvik::engine
