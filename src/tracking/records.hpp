#pragma once
// The records in which the stored state of runs, provider batches and glossary chains reaches the
// page on request. Each is written as one JSON object with its keys in declared order, every key
// present and an absent value written as null; a number that is not finite is written as null.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

namespace orvik::tracking {

// Request counts of a provider batch as the engine last recorded them (`batch_progress` of extra).
struct BatchCounts {
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::optional<double> checked_at;
  std::optional<bool> started;
};

// The provider's condition as the engine last saw it (`provider_health` of extra).
struct ProviderHealth {
  std::string state;
  std::optional<std::int64_t> code;
  std::optional<double> checked_at;
};

// One whole job_state row.
struct JobRow {
  std::string job_id;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::optional<std::string> phase_label;
  std::optional<std::string> epub_id;
  std::optional<std::string> job_kind;
  std::optional<std::string> target_language;
  std::optional<std::string> model;
  std::int64_t cancelled = 0;
  std::optional<std::int64_t> current_chapter;
  std::optional<std::int64_t> total_chapters;
  std::optional<std::string> error;
  std::optional<std::string> output_path;
  std::optional<double> submitted_at;
  std::optional<double> finished_at;
  double updated_at = 0;
  std::optional<std::string> usage_by_model;
  std::optional<double> glossary_cost_usd;
  std::optional<double> cost_usd;
  std::optional<std::string> extra;
};

// One run in status 'running'.
struct ActiveRun {
  std::string job_id;
  std::optional<std::string> epub_id;
  std::optional<std::string> title;
  std::optional<std::string> job_kind;
  bool batch = false;
  std::optional<std::string> phase;
  std::optional<std::string> phase_label;
  std::optional<std::string> phase_label_key;
  std::optional<std::int64_t> current_chapter;
  std::optional<std::int64_t> total_chapters;
  std::optional<double> percent;
  std::optional<double> cost_usd;
  std::optional<double> started_at;
  std::optional<std::string> target_language;
  std::optional<std::string> model;
};

// One run in status 'interrupted'.
struct InterruptedJob {
  std::string job_id;
  std::optional<std::string> epub_id;
  std::optional<std::string> job_kind;
  std::optional<std::string> target_language;
  std::optional<std::string> phase_label;
  std::optional<std::int64_t> current_chapter;
  std::optional<std::int64_t> total_chapters;
  std::optional<double> updated_at;
  std::optional<std::string> title;
  std::optional<std::string> error;
};

struct FinalizedBatch {
  std::string epub_id;
  std::optional<std::string> job_id;
  std::optional<std::string> output_path;
  std::optional<double> finalized_at;
  std::optional<std::string> provider;
};

struct ActiveBatch {
  std::string epub_id;
  std::optional<std::string> job_id;
  std::optional<std::string> provider;
  std::optional<double> submitted_at;
  std::optional<std::string> output_path;
  std::optional<std::string> kind;
};

struct ActiveGlossaryChain {
  std::string epub_id;
  std::optional<std::string> job_id;
  std::optional<std::string> provider;
  std::optional<double> submitted_at;
  std::optional<std::string> stage;
};

struct BatchProgress {
  std::string epub_id;
  std::optional<std::string> provider;
  std::optional<std::string> kind;
  std::optional<std::string> model;
  std::optional<std::string> provider_batch_id;
  std::optional<std::string> status;
  std::optional<std::string> last_provider_status;
  std::optional<std::string> last_check_error;
  std::optional<std::int64_t> total_chapters;
  std::optional<double> updated_at;
  std::optional<double> next_check_at;
  std::optional<BatchCounts> counts;
  std::optional<ProviderHealth> provider_health;
};

struct GlossaryChainProgress {
  std::string epub_id;
  std::optional<std::string> status;
  std::optional<std::string> stage;
  std::optional<std::int64_t> stage_index;
  std::optional<std::int64_t> stage_total;
  std::optional<std::vector<std::string>> stage_plan;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> request_count;
  std::optional<double> submitted_at;
  std::optional<double> next_check_at;
  std::optional<std::string> last_provider_status;
  std::optional<std::string> last_check_error;
  std::optional<double> updated_at;
  std::optional<BatchCounts> counts;
  std::optional<double> chain_cost_usd;
};

// JSON forms.
Json to_json(const BatchCounts& r);
Json to_json(const ProviderHealth& r);
Json to_json(const JobRow& r);
Json to_json(const ActiveRun& r);
Json to_json(const InterruptedJob& r);
Json to_json(const FinalizedBatch& r);
Json to_json(const ActiveBatch& r);
Json to_json(const ActiveGlossaryChain& r);
Json to_json(const BatchProgress& r);
Json to_json(const GlossaryChainProgress& r);

template <class T>
Json to_json(const std::optional<T>& r) {
  return r ? to_json(*r) : Json(nullptr);
}
template <class T>
Json to_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(to_json(r));
  return out;
}

// ---- Reading the engine's extra JSON ---------------------------------------------------------

// The extra text parsed once: nullopt when the column is null or its text is not one JSON value.
std::optional<Json> parse_extra(const std::optional<std::string>& text);
// The member `key` of an object; nullptr when the value is not an object or has no such key.
const Json* extra_member(const std::optional<Json>& extra, const char* key);

// A BatchCounts / ProviderHealth read from the value under its key: a whole record or nothing.
std::optional<BatchCounts> read_batch_counts(const Json& value);
std::optional<ProviderHealth> read_provider_health(const Json& value);

// The string members of an array, in order; other members are dropped.
std::vector<std::string> collect_json_strings(const Json& array);
// The integer members (signed 64-bit, never a float however integral), in order.
std::vector<std::int64_t> collect_json_integers(const Json& array);

// ---- Percent of a running run ----------------------------------------------------------------

// What a live batch row contributes to the percent of the run it carries.
struct LiveBatchEntry {
  std::optional<std::int64_t> total_chapters;
  std::optional<BatchCounts> counts;
};
// Live batch rows keyed by the job id they carry.
using LiveBatchMap = std::unordered_map<std::string, LiveBatchEntry>;

// The batch's completed requests over its total (or over its chapters when the total is not
// positive) when a live batch with counts carries the run; else the run's chapters done (or its
// current chapter) over its chapters. Times 100, clamped to 0..100, not rounded; nullopt without a
// usable fraction.
std::optional<double> run_percent(const LiveBatchEntry* batch, std::optional<std::int64_t> chapters_done,
                                  std::optional<std::int64_t> current_chapter,
                                  std::optional<std::int64_t> total_chapters);

// ---- Book titles -----------------------------------------------------------------------------

// The string "title" of meta.json in the book's folder under the library root, read anew; null in
// every other case. An id that is not one plain folder name never leaves the library root.
std::optional<std::string> book_title(const std::filesystem::path& library_root,
                                      const std::optional<std::string>& epub_id);

void fill_titles(std::vector<ActiveRun>& runs, const std::filesystem::path& library_root);
void fill_titles(std::vector<InterruptedJob>& jobs, const std::filesystem::path& library_root);

}  // namespace orvik::tracking
