/*
 * Registers the page's commands for cancelling a job and storing the quit prompt's texts; both
 * answer null on success.
 */
#include "sidecar/commands.hpp"

#include "sidecar/engine.hpp"
#include "sidecar/link.hpp"

namespace orvik::sidecar {

using dispatch::Args;
using dispatch::CallContext;
using dispatch::CommandTable;

void register_sidecar_commands(CommandTable& t) {
  // The request line goes to the engine's input from the blocking pool (a bounded write).
  t.add_task("cancel_job", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string job_id = a.str("jobId");
    // Holds its own copy of the job id because it runs on a pool thread. With no engine held, the
    // cancel fails and does not start one.
    auto cancel = [job_id]() -> Result<Json> {
      if (auto st = cancel_on_engine(app_sidecar_state(), job_id); !st) return fail(st.error());
      return Json(nullptr);
    };
    co_return co_await on_blocking(std::move(cancel));
  });
  t.add_sync("set_quit_prompt", [](const Args& a, CallContext&) -> Result<Json> {
    auto strings = read_quit_prompt_strings(a);
    if (auto st = store_quit_prompt(app_quit_prompt_state(), std::move(strings)); !st) return fail(st.error());
    return Json(nullptr);
  });
}

}  // namespace orvik::sidecar
