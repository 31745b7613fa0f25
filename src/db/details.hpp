#pragma once
// Reads for other subsystems: one run's details for the bug report, what the recorded runs have
// cost with one provider, and which provider a model identifier belongs to.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::db {

// `JobDetails` of the run: epub_id, target_language, model, mode, glossary_mode, provider, error,
// extra (stored text), status, phase, phase_label, provider_batch_id, submitted_at, finished_at,
// total_chapters, current_chapter, cost_usd; null for a NULL column. nullopt when no row has the
// id; a missing database is an error.
Result<std::optional<Json>> load_job_details(const std::filesystem::path& db, const std::string& job_id);

struct SpendSummary {
  double spent_since = 0.0;
  std::uint32_t counted_jobs = 0;
  std::uint32_t unattributed_jobs = 0;
};

// What the runs updated at or after `since` have cost with `provider`, plus the runs without a
// usable model or cost (running ones excepted). Never fails: an unreadable database gives zeros.
SpendSummary spend_since(const std::filesystem::path& db, std::string_view provider, double since);

// The provider a run's model counts under (spending since a balance entry, the statistics, the run
// row's provider): on the trimmed, lower-cased id, the family of the catalogue's provider that
// reads it ("google" for Gemini), else the text before the first "/", else "other".
std::string provider_of_model(std::string_view model);

}  // namespace orvik::db
