#pragma once
// A fast read of a few top-level members of a JSON object. The whole text is still checked to be
// exactly one valid JSON value (as strict as the full parser: UTF-8, escapes, numbers), but only
// the wanted members are built. Lists read every 5 seconds over many rows and book folders use it.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace orvik::db {

// One entry per wanted key, in the order given: the member's value (the last one when a key
// occurs twice), or nullopt when the object lacks it. nullopt as a whole when the text is not
// valid JSON or its value is not an object.
std::optional<std::vector<std::optional<Json>>> scan_top_level(std::string_view text,
                                                               std::initializer_list<std::string_view> keys);

// Reads a small file whole; nullopt when it cannot be opened or read. A first read that does not
// fill the buffer is the whole file, which saves a call per file where lists read many of them.
std::optional<std::string> read_small_file(const std::filesystem::path& p);

}  // namespace orvik::db
