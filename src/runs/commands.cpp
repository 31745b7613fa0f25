#include "runs/commands.hpp"

#include "common/ids.hpp"
#include "runs/starters.hpp"
#include "sidecar/engine.hpp"
#include "sidecar/link.hpp"

namespace orvik::app {

namespace {

// Gives the checked request its job id, hands it to the engine and answers the id.
template <class Request>
Result<Json> start_run(Result<Request> request) {
  if (!request) return fail(request.error());
  auto job_id = uuid_v4();
  if (!job_id) return fail(job_id.error());
  request->job_id = *job_id;
  if (auto st = sidecar::start_on_engine(app_sidecar_state(), *request); !st) return fail(st.error());
  return Json(*job_id);
}

}  // namespace

void register_runs_commands(CommandTable& t) {
  t.add("start_translation", RunMode::Task,
        [](const Args& a, CallContext&) { return start_run(start_translation_request(a)); });
  t.add("start_batch_translation", RunMode::Task,
        [](const Args& a, CallContext&) { return start_run(start_batch_translation_request(a)); });
  t.add("start_glossary", RunMode::Task,
        [](const Args& a, CallContext&) { return start_run(start_glossary_request(a)); });
  t.add("recover_batch", RunMode::Task,
        [](const Args& a, CallContext&) { return start_run(recover_batch_request(a)); });
}

}  // namespace orvik::app
