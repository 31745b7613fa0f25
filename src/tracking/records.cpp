/*
 * Turns loosely typed JSON into typed values without reporting errors: a value that is absent or
 * does not convert becomes an empty optional, a default or a skipped element. read_job_row uses
 * job_row_from_json to build the row a progress stream polls.
 */
#include "tracking/records.hpp"

namespace orvik::tracking {

namespace {

// A null or a number under `key` gives nullopt, just like a missing key; nothing is converted to
// text.
std::optional<std::string> text(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::int64_t> integer(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  return json_i64(*it);
}
std::optional<double> real(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  return json_f64(*it);
}

}  // namespace

JobRow job_row_from_json(const Json& r) {
  JobRow row;
  // Anything but an object yields a default row, which the caller cannot tell from a real but
  // empty one.
  if (!r.is_object()) return row;
  row.job_id = text(r, "job_id").value_or("");
  row.status = text(r, "status");
  row.phase = text(r, "phase");
  row.phase_label = text(r, "phase_label");
  row.epub_id = text(r, "epub_id");
  row.job_kind = text(r, "job_kind");
  row.target_language = text(r, "target_language");
  row.model = text(r, "model");
  // A missing flag reads the same as a stored 0.
  row.cancelled = integer(r, "cancelled").value_or(0);
  row.current_chapter = integer(r, "current_chapter");
  row.total_chapters = integer(r, "total_chapters");
  row.error = text(r, "error");
  row.output_path = text(r, "output_path");
  row.submitted_at = real(r, "submitted_at");
  row.finished_at = real(r, "finished_at");
  row.updated_at = real(r, "updated_at").value_or(0.0);
  row.usage_by_model = text(r, "usage_by_model");
  row.glossary_cost_usd = real(r, "glossary_cost_usd");
  row.cost_usd = real(r, "cost_usd");
  row.extra = text(r, "extra");
  row.chapter_labels = text(r, "chapter_labels");
  row.chapter_sids = text(r, "chapter_sids");
  return row;
}

std::vector<std::string> collect_json_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    // Skipping shifts later elements: ["a", 3, "b"] gives "a", "b", so positions need not match
    // the input.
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

}  // namespace orvik::tracking
