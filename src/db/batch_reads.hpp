#pragma once
// Provider batch rows (batch_state), glossary-chain rows (glossary_batch_state) and the two
// records the engine keeps inside their `extra` JSON.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::db {

// How far the provider has got with a batch (`extra.batch_progress`).
struct BatchCounts {
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::optional<double> checked_at;
  std::optional<bool> started;
};

// The engine's last test call to the batch's model (`extra.provider_health`).
struct ProviderHealth {
  std::string state;
  std::optional<std::int64_t> code;
  std::optional<double> checked_at;
};

// Lenient decoding of the value found under the key: an object by keys, or an array by field
// order; anything unusable gives nullopt (never an error).
std::optional<BatchCounts> batch_counts_from_json(const Json& v);
std::optional<ProviderHealth> provider_health_from_json(const Json& v);
// As objects with every field present (an absent optional value as null).
Json to_json(const BatchCounts& c);
Json to_json(const ProviderHealth& h);
// `to_json` of the record, or null when absent.
Json opt_record(const std::optional<BatchCounts>& c);
Json opt_record(const std::optional<ProviderHealth>& h);

// The stored `extra` text as one JSON value; nullopt for NULL or text that does not parse.
std::optional<Json> parse_extra(const std::optional<std::string>& extra);
// A member of a parsed `extra` object; nullptr when `extra` is absent, not an object or lacks it.
const Json* extra_member(const std::optional<Json>& extra, const char* key);

// The newest in-flight batch (`ActiveBatch`: epub_id, job_id, provider, submitted_at,
// output_path, kind). No record when the file cannot be opened or has no batch_state.
Result<std::optional<Json>> load_active_batch(const std::filesystem::path& db);

// The run's latest batch row, whatever its status (`BatchProgress`: epub_id, provider, kind,
// model, provider_batch_id, status, last_provider_status, last_check_error, total_chapters,
// updated_at, next_check_at, counts, provider_health).
Result<std::optional<Json>> load_batch_for_job(const std::filesystem::path& db, const std::string& job_id);

// Finalized batches the user has not acknowledged, newest first (`FinalizedBatch`: epub_id,
// job_id, output_path, finalized_at, provider). An open failure is an error here.
Result<Json> list_unseen_finalized_batches(const std::filesystem::path& db);

// The most recently updated in-flight glossary chain that has a job id (`ActiveGlossaryChain`:
// epub_id, job_id, provider, submitted_at, stage).
Result<std::optional<Json>> load_active_glossary_chain(const std::filesystem::path& db);

// The run's latest chain row (`GlossaryChainProgress`: epub_id, status, stage, stage_index,
// stage_total, stage_plan, provider, model, request_count, submitted_at, next_check_at,
// last_provider_status, last_check_error, updated_at, counts, chain_cost_usd).
Result<std::optional<Json>> load_glossary_chain(const std::filesystem::path& db, const std::string& job_id);

}  // namespace orvik::db
