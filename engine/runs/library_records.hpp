#pragma once
// Records the library reads from a book folder beyond the run's own outputs.
#include "runs/context.hpp"

namespace orvik::engine::runs {

// `calibration_<job_id>.json` in the book folder after a glossary-only run: what it cost
// (job_kind "glossary", total_cost_usd, model, finished_at), so the Library can show the cost of a
// book that has no translation summary yet.
void write_glossary_calibration(RunFrame& f);

}  // namespace orvik::engine::runs
