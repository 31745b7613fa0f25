#include "runs/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/paths.hpp"
#include "runs/starters.hpp"
#include "sidecar/engine.hpp"
#include "sidecar/link.hpp"

namespace orvik::runs {

using dispatch::Args;
using dispatch::CallContext;
using dispatch::CommandTable;
using dispatch::AsyncHandler;

namespace {

// Gives the checked request its job id, hands it to the engine and answers the id.
template <class Request>
Result<Json> start_run(Result<Request> request) {
  if (!request) return fail(request.error());
  auto job_id = sidecar::start_with_new_job_id(sidecar::app_sidecar_state(), std::move(*request));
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

Result<Json> check_output_path(const std::string& raw) {
  auto target = db::validate_output_path(raw);
  if (!target) return fail(target.error());
  // The folder must take the book, which is written there under a temporary name first.
  const std::string folder = target->parent_path().string();
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return fail(fmt::format("The folder {} cannot be written to ({}). Choose another folder.", utf8_lossy(folder),
                            std::strerror(errno)));
  return Json(nullptr);
}

void register_runs_commands(CommandTable& t) {
  t.add_task("start_translation", starter(start_translation_request));
  t.add_task("start_batch_translation", starter(start_batch_translation_request));
  t.add_task("start_glossary", starter(start_glossary_request));
  t.add_task("recover_batch", starter(recover_batch_request));
  // The save dialog's choice, checked as the starters check it, before the run is started.
  t.add_task("check_output_path", [](Args a, CallContext) -> Task<Result<Json>> {
    auto check = [path = a.str("outputPath")] { return check_output_path(path); };
    co_return co_await on_blocking(std::move(check));
  });
}

}  // namespace orvik::runs
