#pragma once
// The import sub-commands, each in its own file: convert-pdf, kepub, calibre-list, fetch-article,
// pile.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::engine {

Json convert_pdf_command(const std::vector<std::string>& args);
Json kepub_command(const std::vector<std::string>& args);
Json calibre_list_command(const std::vector<std::string>& args);
Json fetch_article_command(const std::vector<std::string>& args);
Json pile_command(const std::vector<std::string>& args);

// A new conversion folder (0700) in Orvik's private temporary root: "<prefix>-<uuid>".
Result<std::filesystem::path> new_conversion_folder(const std::string& prefix);

}  // namespace orvik::engine
