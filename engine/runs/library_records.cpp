/*
 * Saves a glossary run's total spending as a JSON record named by job id, so another job's record
 * is not overwritten.
 */
#include "runs/library_records.hpp"

#include "common/atomic_store.hpp"
#include "common/time.hpp"

namespace orvik::engine::runs {

void write_glossary_calibration(RunFrame& f) {
  if (f.book_dir.empty()) return;
  double cost;
  {
    // Model calls add to the spending under this lock; only the sum is taken here, so the file
    // write doesn't hold them up.
    std::lock_guard lk(f.mu);
    cost = f.spent.total();
  }
  Json rec = {{"job_id", f.job_id}, {"job_kind", "glossary"}, {"total_cost_usd", cost}, {"model", f.model},
              {"finished_at", now()}};
  (void)write_json_store(f.book_dir / ("calibration_" + f.job_id + ".json"), rec);
}

}  // namespace orvik::engine::runs
