#pragma once
#include <string>

namespace orvik::engine {

// Language tag for a target language as the picker names it ("German", "de", "pt-BR"); empty
// when it is not known.
std::string language_tag(const std::string& target);

}  // namespace orvik::engine
