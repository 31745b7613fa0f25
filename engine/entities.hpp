#pragma once
// HTML's named character references.
#include <optional>
#include <string_view>

namespace orvik::engine {

// The text a named reference stands for ("eacute" → "é"); nullopt for a name HTML does not know.
std::optional<std::string_view> named_entity(std::string_view name);

}  // namespace orvik::engine
