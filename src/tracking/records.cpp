#include "tracking/records.hpp"

#include <algorithm>
#include <cmath>

#include "common/atomic_store.hpp"
#include "common/utf8.hpp"

namespace orvik::tracking {
namespace fs = std::filesystem;

namespace {

Json num(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json str_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  Json out = Json::array();
  for (const auto& s : *v) out.push_back(s);
  return out;
}

// A member of a record: a missing key and JSON null are both "missing"; otherwise the reader
// decides, and a reader that refuses makes the record absent.
enum class Field { Missing, Ok, Bad };

Field int_field(const Json* v, std::optional<std::int64_t>& out, bool null_is_missing) {
  if (!v || (null_is_missing && v->is_null())) return Field::Missing;
  auto i = json_i64(*v);
  if (!i) return Field::Bad;
  out = *i;
  return Field::Ok;
}

Field float_field(const Json* v, std::optional<double>& out) {
  if (!v || v->is_null()) return Field::Missing;
  auto d = json_f64(*v);
  if (!d) return Field::Bad;
  out = *d;
  return Field::Ok;
}

Field bool_field(const Json* v, std::optional<bool>& out) {
  if (!v || v->is_null()) return Field::Missing;
  if (!v->is_boolean()) return Field::Bad;
  out = v->get<bool>();
  return Field::Ok;
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The members of a record, by key from an object or by position from an array of allowed length.
std::optional<std::vector<const Json*>> record_members(const Json& value, const std::vector<const char*>& keys,
                                                       std::size_t min_len) {
  std::vector<const Json*> out(keys.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = member(value, keys[i]);
    return out;
  }
  if (value.is_array()) {
    if (value.size() < min_len || value.size() > keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  return std::nullopt;
}

}  // namespace

// ---- JSON forms ------------------------------------------------------------------------------

Json to_json(const BatchCounts& r) {
  Json j = Json::object();
  j["total"] = r.total;
  j["completed"] = r.completed;
  j["succeeded"] = r.succeeded;
  j["failed"] = r.failed;
  j["checked_at"] = num(r.checked_at);
  j["started"] = opt_json(r.started);
  return j;
}

Json to_json(const ProviderHealth& r) {
  Json j = Json::object();
  j["state"] = r.state;
  j["code"] = opt_json(r.code);
  j["checked_at"] = num(r.checked_at);
  return j;
}

Json to_json(const JobRow& r) {
  Json j = Json::object();
  j["job_id"] = r.job_id;
  j["status"] = opt_json(r.status);
  j["phase"] = opt_json(r.phase);
  j["phase_label"] = opt_json(r.phase_label);
  j["epub_id"] = opt_json(r.epub_id);
  j["job_kind"] = opt_json(r.job_kind);
  j["target_language"] = opt_json(r.target_language);
  j["model"] = opt_json(r.model);
  j["cancelled"] = r.cancelled;
  j["current_chapter"] = opt_json(r.current_chapter);
  j["total_chapters"] = opt_json(r.total_chapters);
  j["error"] = opt_json(r.error);
  j["output_path"] = opt_json(r.output_path);
  j["submitted_at"] = num(r.submitted_at);
  j["finished_at"] = num(r.finished_at);
  j["updated_at"] = num(r.updated_at);
  j["usage_by_model"] = opt_json(r.usage_by_model);
  j["glossary_cost_usd"] = num(r.glossary_cost_usd);
  j["cost_usd"] = num(r.cost_usd);
  j["extra"] = opt_json(r.extra);
  return j;
}

Json to_json(const ActiveRun& r) {
  Json j = Json::object();
  j["job_id"] = r.job_id;
  j["epub_id"] = opt_json(r.epub_id);
  j["title"] = opt_json(r.title);
  j["job_kind"] = opt_json(r.job_kind);
  j["batch"] = r.batch;
  j["phase"] = opt_json(r.phase);
  j["phase_label"] = opt_json(r.phase_label);
  j["phase_label_key"] = opt_json(r.phase_label_key);
  j["current_chapter"] = opt_json(r.current_chapter);
  j["total_chapters"] = opt_json(r.total_chapters);
  j["percent"] = num(r.percent);
  j["cost_usd"] = num(r.cost_usd);
  j["started_at"] = num(r.started_at);
  j["target_language"] = opt_json(r.target_language);
  j["model"] = opt_json(r.model);
  return j;
}

Json to_json(const InterruptedJob& r) {
  Json j = Json::object();
  j["job_id"] = r.job_id;
  j["epub_id"] = opt_json(r.epub_id);
  j["job_kind"] = opt_json(r.job_kind);
  j["target_language"] = opt_json(r.target_language);
  j["phase_label"] = opt_json(r.phase_label);
  j["current_chapter"] = opt_json(r.current_chapter);
  j["total_chapters"] = opt_json(r.total_chapters);
  j["updated_at"] = num(r.updated_at);
  j["title"] = opt_json(r.title);
  j["error"] = opt_json(r.error);
  return j;
}

Json to_json(const FinalizedBatch& r) {
  Json j = Json::object();
  j["epub_id"] = r.epub_id;
  j["job_id"] = opt_json(r.job_id);
  j["output_path"] = opt_json(r.output_path);
  j["finalized_at"] = num(r.finalized_at);
  j["provider"] = opt_json(r.provider);
  return j;
}

Json to_json(const ActiveBatch& r) {
  Json j = Json::object();
  j["epub_id"] = r.epub_id;
  j["job_id"] = opt_json(r.job_id);
  j["provider"] = opt_json(r.provider);
  j["submitted_at"] = num(r.submitted_at);
  j["output_path"] = opt_json(r.output_path);
  j["kind"] = opt_json(r.kind);
  return j;
}

Json to_json(const ActiveGlossaryChain& r) {
  Json j = Json::object();
  j["epub_id"] = r.epub_id;
  j["job_id"] = opt_json(r.job_id);
  j["provider"] = opt_json(r.provider);
  j["submitted_at"] = num(r.submitted_at);
  j["stage"] = opt_json(r.stage);
  return j;
}

Json to_json(const BatchProgress& r) {
  Json j = Json::object();
  j["epub_id"] = r.epub_id;
  j["provider"] = opt_json(r.provider);
  j["kind"] = opt_json(r.kind);
  j["model"] = opt_json(r.model);
  j["provider_batch_id"] = opt_json(r.provider_batch_id);
  j["status"] = opt_json(r.status);
  j["last_provider_status"] = opt_json(r.last_provider_status);
  j["last_check_error"] = opt_json(r.last_check_error);
  j["total_chapters"] = opt_json(r.total_chapters);
  j["updated_at"] = num(r.updated_at);
  j["next_check_at"] = num(r.next_check_at);
  j["counts"] = to_json(r.counts);
  j["provider_health"] = to_json(r.provider_health);
  return j;
}

Json to_json(const GlossaryChainProgress& r) {
  Json j = Json::object();
  j["epub_id"] = r.epub_id;
  j["status"] = opt_json(r.status);
  j["stage"] = opt_json(r.stage);
  j["stage_index"] = opt_json(r.stage_index);
  j["stage_total"] = opt_json(r.stage_total);
  j["stage_plan"] = str_list(r.stage_plan);
  j["provider"] = opt_json(r.provider);
  j["model"] = opt_json(r.model);
  j["request_count"] = opt_json(r.request_count);
  j["submitted_at"] = num(r.submitted_at);
  j["next_check_at"] = num(r.next_check_at);
  j["last_provider_status"] = opt_json(r.last_provider_status);
  j["last_check_error"] = opt_json(r.last_check_error);
  j["updated_at"] = num(r.updated_at);
  j["counts"] = to_json(r.counts);
  j["chain_cost_usd"] = num(r.chain_cost_usd);
  return j;
}

// ---- extra -----------------------------------------------------------------------------------

std::optional<Json> parse_extra(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_lenient(*text);
}

const Json* extra_member(const std::optional<Json>& extra, const char* key) {
  if (!extra || !extra->is_object()) return nullptr;
  return member(*extra, key);
}

std::optional<BatchCounts> read_batch_counts(const Json& value) {
  auto m = record_members(value, {"total", "completed", "succeeded", "failed", "checked_at", "started"}, 5);
  if (!m) return std::nullopt;
  BatchCounts out;
  std::int64_t* counts[] = {&out.total, &out.completed, &out.succeeded, &out.failed};
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<std::int64_t> v;
    // null in a count is no count at all.
    if (int_field((*m)[i], v, false) != Field::Ok) return std::nullopt;
    *counts[i] = *v;
  }
  if (float_field((*m)[4], out.checked_at) == Field::Bad) return std::nullopt;
  if (bool_field((*m)[5], out.started) == Field::Bad) return std::nullopt;
  return out;
}

std::optional<ProviderHealth> read_provider_health(const Json& value) {
  auto m = record_members(value, {"state", "code", "checked_at"}, 1);
  if (!m) return std::nullopt;
  const Json* state = (*m)[0];
  if (!state || !state->is_string()) return std::nullopt;
  ProviderHealth out;
  out.state = state->get<std::string>();
  if (int_field((*m)[1], out.code, true) == Field::Bad) return std::nullopt;
  if (float_field((*m)[2], out.checked_at) == Field::Bad) return std::nullopt;
  return out;
}

std::vector<std::string> collect_json_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::int64_t> collect_json_integers(const Json& array) {
  std::vector<std::int64_t> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (auto i = json_i64(v)) out.push_back(*i);
  }
  return out;
}

// ---- percent ---------------------------------------------------------------------------------

std::optional<double> run_percent(const LiveBatchEntry* batch, std::optional<std::int64_t> chapters_done,
                                  std::optional<std::int64_t> current_chapter,
                                  std::optional<std::int64_t> total_chapters) {
  std::optional<double> fraction;
  if (batch && batch->counts) {
    std::optional<double> denominator;
    if (batch->counts->total > 0) {
      denominator = static_cast<double>(batch->counts->total);
    } else if (batch->total_chapters && *batch->total_chapters > 0) {
      denominator = static_cast<double>(*batch->total_chapters);
    }
    if (denominator) fraction = static_cast<double>(batch->counts->completed) / *denominator;
  }
  if (!fraction) {
    auto numerator = chapters_done ? chapters_done : current_chapter;
    if (numerator && total_chapters && *total_chapters > 0) {
      fraction = static_cast<double>(*numerator) / static_cast<double>(*total_chapters);
    }
  }
  if (!fraction) return std::nullopt;
  return std::clamp(*fraction * 100.0, 0.0, 100.0);
}

// ---- titles ----------------------------------------------------------------------------------

std::optional<std::string> book_title(const fs::path& library_root, const std::optional<std::string>& epub_id) {
  if (!epub_id) return std::nullopt;
  const std::string& id = *epub_id;
  // The id names one folder directly under the library root, nothing else.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  auto text = read_file(library_root / id / "meta.json");
  if (!text || !utf8_valid(*text)) return std::nullopt;
  auto meta = parse_lenient(*text);
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("title");
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void fill_titles(std::vector<ActiveRun>& runs, const fs::path& library_root) {
  for (auto& r : runs) r.title = book_title(library_root, r.epub_id);
}

void fill_titles(std::vector<InterruptedJob>& jobs, const fs::path& library_root) {
  for (auto& j : jobs) j.title = book_title(library_root, j.epub_id);
}

}  // namespace orvik::tracking
