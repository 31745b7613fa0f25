#pragma once
// The polish panel's two checks before a start, each in its own file: what a polish of the
// translated book needs (assess-polish) and how many hand edits the book carries (count-edits).
#include <string>
#include <vector>

#include "common/json.hpp"

namespace orvik::engine {

Json assess_polish_command(const std::vector<std::string>& args);
Json count_edits_command(const std::vector<std::string>& args);

}  // namespace orvik::engine
