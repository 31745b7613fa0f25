#pragma once
// The job_state row a run status is built from. The state database layer reads the row as the
// page's `JobRow` record (JSON, keys in column order) with the run's chapter lists beside it; the
// progress stream turns that record into this struct once per read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace orvik::tracking {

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
  // The run's chapter lists as job_chapters keeps them (JSON texts); when absent, `extra` holds
  // them (a row written before they had a record of their own).
  std::optional<std::string> chapter_labels;
  std::optional<std::string> chapter_sids;
};

// The struct of a `JobRow` record as the state database layer writes it (null for absent fields).
JobRow job_row_from_json(const Json& record);

// The string members of a JSON array, in order; other members are dropped.
std::vector<std::string> collect_json_strings(const Json& array);
// The integer members (signed 64-bit; never a float however integral), in order.
std::vector<std::int64_t> collect_json_integers(const Json& array);

}  // namespace orvik::tracking
