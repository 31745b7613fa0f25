#pragma once
// The atomic JSON store write: indented JSON into "<name>.json.tmp" beside the store, flushed to
// disk, then moved over the store, then the folder flushed, so that a reader or a power cut sees
// the old store or the new one and never a partial or empty file.
#include <filesystem>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik {

// The sibling temporary file: extension "json" becomes "json.tmp" (any other name gets ".tmp").
std::filesystem::path store_temp_path(const std::filesystem::path& store);

struct StoreWriteOptions {
  // File mode for the temporary file (and so the store): private by default.
  unsigned mode = 0600;
  // Mode for folders the write creates.
  unsigned dir_mode = 0700;
};

Status write_text_atomic(const std::filesystem::path& store, std::string_view text, StoreWriteOptions opt = {});
Status write_json_store(const std::filesystem::path& store, const Json& value, StoreWriteOptions opt = {});

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace orvik
