#pragma once
// Changes of single blocks (see source_book.hpp for what a block is), shared by the corrections
// of edit-source and the structure pass.
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace orvik::engine {

// The text nodes of an element in document order (script and style left out).
void text_nodes(const pugi::xml_node& n, std::vector<pugi::xml_node>& out);
// Copies every attribute but `id`.
void copy_attributes(pugi::xml_node to, const pugi::xml_node& from);
// Removes an element and then every ancestor left without text or elements, up to the body.
void remove_pruned(pugi::xml_node n);
// Whether a text begins with a lower-case letter (ASCII and the Latin supplements).
bool starts_lower(std::string_view s);
// Joins `lower` into `upper`: with a blank between them, or directly with the hyphen dropped when
// the upper text ends in "-" and the lower begins with a lower-case letter.
void merge_into(pugi::xml_node upper, pugi::xml_node lower);
// The quotation a block is or stands in; empty when none.
pugi::xml_node quote_of(pugi::xml_node block);
// Lays a block out as "para", "quote", "verse", "listitem" or "caption" without changing its
// words; throws std::invalid_argument for another kind.
void set_kind(pugi::xml_node block, const std::string& kind);

}  // namespace orvik::engine
