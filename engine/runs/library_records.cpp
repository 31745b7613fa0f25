#include "runs/library_records.hpp"

#include "common/atomic_store.hpp"
#include "common/time.hpp"

namespace orvik::engine::runs {

void write_glossary_calibration(Ctx& c) {
  if (c.book_dir.empty()) return;
  double cost;
  {
    std::lock_guard lk(c.mu);
    cost = c.total_cost();
  }
  Json rec = {{"job_id", c.job_id}, {"job_kind", "glossary"}, {"total_cost_usd", cost}, {"model", c.model},
              {"finished_at", now()}};
  (void)write_json_store(c.book_dir / ("calibration_" + c.job_id + ".json"), rec);
}

}  // namespace orvik::engine::runs
