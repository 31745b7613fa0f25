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
  auto job_id = sidecar::start_with_new_job_id(app_sidecar_state(), std::move(*request));
  if (!job_id) return fail(job_id.error());
  return Json(*job_id);
}

// A starter as a task: the arguments are read and the paths checked, the engine started when none
// is held and the request line written, all on the blocking pool (the engine's input takes a
// line within a bounded time).
template <class Read>
AsyncHandler starter(Read read) {
  return [read](Args a, CallContext) -> Task<Result<Json>> {
    auto start = [read, a = std::move(a)] { return start_run(read(a)); };
    co_return co_await on_blocking(std::move(start));
  };
}

}  // namespace

void register_runs_commands(CommandTable& t) {
  t.add_task("start_translation", starter(start_translation_request));
  t.add_task("start_batch_translation", starter(start_batch_translation_request));
  t.add_task("start_glossary", starter(start_glossary_request));
  t.add_task("recover_batch", starter(recover_batch_request));
}

}  // namespace orvik::app
