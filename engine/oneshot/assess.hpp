#pragma once
// The `assess` sub-command (see assess.cpp for the report).
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace orvik::engine {

Json assess_book_file(const std::filesystem::path& path, bool skip_boilerplate);
Json assess_command(const std::vector<std::string>& args);

}  // namespace orvik::engine
