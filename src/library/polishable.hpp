#pragma once
// The books a polish run can start from: a book folder with its source, translated chapters and a
// translation summary. One PolishableBook each, newest upload first.
#include <filesystem>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::library {

// The array of PolishableBook records (fields in fixed order), or the system's text when the root
// cannot be listed. A root that does not exist is an empty library.
Result<Json> read_book_entries(const std::filesystem::path& root);

}  // namespace orvik::library
