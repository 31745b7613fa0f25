#pragma once
// The library listing: one LibraryEntry per book folder, newest activity first, merging the
// engine's rows (the book's provider batch and newest run) with what the book folder holds.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::library {

struct LibraryBatchRow {
  std::optional<std::string> status, kind, output_path, last_check_error, provider, provider_batch_id, model;
  std::map<std::string, std::string> custom_id_map;  // custom request id -> chapter name
  std::int64_t untranslated_blocks = 0;
  std::int64_t completed = 0;
  double updated_at = 0;
};

struct LibraryJobRow {
  std::optional<std::string> status, job_kind, output_path, target_language, error;
  double updated_at = 0;
};

// Reusable and total chapters of the newest raw batch results in `<folder>/batch_raw`.
struct BatchRawCounts {
  std::uint32_t reusable = 0;
  std::uint32_t total = 0;
};
BatchRawCounts load_batch_raw(const std::filesystem::path& folder, const std::map<std::string, std::string>& custom_id_map);

// Appends the `.json` entries of the folder (with `calibration_only`, those named "calibration_*").
void list_json_files(std::vector<std::filesystem::path>& out, const std::filesystem::path& folder, bool calibration_only);

// The library as it stands: the JSON array of LibraryEntry records, and what kept part of it
// from being read. A state database that cannot be read (damaged, not ours, busy) leaves the
// books without their rows (each then reads as its folder alone says) and `problem` says why; a
// library folder that cannot be listed gives no books and says so. Reads only.
struct LibraryListing {
  Json entries;
  std::optional<std::string> problem;
};
LibraryListing read_library(const std::filesystem::path& state_db);

// The entries of read_library alone.
Result<Json> build_library(const std::filesystem::path& state_db);

// The same records as columns: {"fields": [names in record order], "rows": [[values], ...],
// "problem": text or null}, each row holding a record's values in the order of `fields` (null
// where a record lacks one). A long list is a third of the bytes this way, most of them being the
// names repeated in every record.
Json library_columns(Json list, const std::optional<std::string>& problem = std::nullopt);

}  // namespace orvik::library
