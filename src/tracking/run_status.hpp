#pragma once
// RunStatus: the snapshot of one run that the progress stream pushes into the run's channel. Some
// fields are copied from columns of the job_state row, the others are read from the row's extra
// JSON (the two chapter lists from the run's job_chapters record when it has one), except
// current_chapter_label, which is derived. Building one writes nothing and never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tracking/records.hpp"

namespace orvik::tracking {

struct RunStatus {
  std::string job_id;                                           // 1
  std::optional<std::string> status;                            // 2
  std::optional<std::string> phase;                             // 3
  std::optional<std::string> phase_label;                       // 4
  std::optional<std::string> phase_label_key;                   // 5
  std::optional<Json> phase_label_params;                       // 6 (an object)
  std::optional<std::int64_t> current_chapter;                  // 7
  std::optional<std::int64_t> total_chapters;                   // 8
  std::optional<std::string> error;                             // 9
  std::optional<std::string> error_key;                         // 10
  std::optional<Json> error_params;                             // 11 (an object)
  std::optional<std::string> output_path;                       // 12
  std::optional<std::string> epub_id;                           // 13
  std::optional<double> cost_usd;                               // 14
  std::optional<std::string> current_chapter_label;             // 15
  std::optional<std::vector<std::string>> chapter_labels;       // 16
  std::optional<std::vector<std::string>> chapter_sids;         // 17
  std::optional<std::string> current_chapter_sid;               // 18
  std::optional<std::vector<std::int64_t>> skipped_indices;     // 19
  std::optional<std::vector<std::int64_t>> done_indices;        // 20
  std::optional<std::vector<std::int64_t>> omission_indices;    // 21
  std::optional<std::vector<std::int64_t>> drift_indices;       // 22
  std::optional<std::vector<std::int64_t>> failed_indices;      // 23
  std::optional<std::vector<std::int64_t>> wrong_language_indices;  // 24
  std::optional<Json> wrong_language_detail;                    // 25 (any value)
  std::optional<bool> rescue_active;                            // 26
  std::optional<std::int64_t> rescue_chapters_total;            // 27
  std::optional<std::int64_t> rescue_blocks_total;              // 28
  std::optional<std::int64_t> rescue_blocks_done;               // 29
  std::optional<std::int64_t> rescue_failed;                    // 30
  std::optional<std::int64_t> chapter_concurrency;              // 31
  std::optional<std::int64_t> polish_skipped_by_critic;         // 32
  std::optional<std::int64_t> polish_triggered_by_critic;       // 33
  std::optional<std::int64_t> critic_done;                      // 34
  std::optional<std::int64_t> critic_total;                     // 35
  std::optional<std::vector<std::string>> skipped_chapter_names;  // 36
  std::optional<bool> voice_degraded;                           // 37
  std::optional<bool> recoverable;                              // 38
  std::optional<Json> rate_limit;                               // 39 (any value but null)
  std::optional<Json> cost_reconciliation;                      // 40 (any value but null)
  // What the runs this one carried on cost (a translation cancelled or interrupted, then resumed).
  std::optional<double> earlier_parts_cost_usd;                 // 41
};

// The snapshot of a row read under `job_id`.
RunStatus run_status_from_row(std::string_view job_id, const JobRow& row);

// True when `next` is to be sent after `previous`: always with no previous one; otherwise when
// one of the watched fields differs. The chapter lists the grid draws from (done and skipped
// indices) are watched too, so that chapters finishing out of order reach the page at once.
bool run_status_differs(const std::optional<RunStatus>& previous, const RunStatus& next);

// Every field in its fixed order, absent ones as null.
Json to_json(const RunStatus& s);

// Structural JSON equality in which an integer never equals a float, and objects compare by keys
// whatever their order.
bool json_equal(const Json& a, const Json& b);

// The failed record of a run the engine never reported.
RunStatus engine_did_not_start_status(std::string_view job_id, std::string_view error_text);

}  // namespace orvik::tracking
