#pragma once
// Series seeds (earlier volumes whose glossary a new book can start from) and the report the engine
// leaves after merging a seed's glossary into a book's.
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::library {

// The SeriesSeed records of the library: every book folder holding a parsable meta.json and a
// glossary.json with names, terms or voice data; dated ones first (newest upload first), then the
// undated ones in listing order. Never fails.
Json load_series_seeds(const std::filesystem::path& root);

// `series_merge.json` of the book as text, null when there is none.
Result<Json> read_series_merge(const std::filesystem::path& folder, const std::string& epub_id);

}  // namespace orvik::library
