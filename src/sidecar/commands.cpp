#include "sidecar/commands.hpp"

#include "sidecar/engine.hpp"
#include "sidecar/link.hpp"

namespace orvik::app {

void register_sidecar_commands(CommandTable& t) {
  t.add("cancel_job", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    std::string job_id = a.str("jobId");
    if (auto st = sidecar::cancel_on_engine(app_sidecar_state(), job_id); !st) return fail(st.error());
    return Json(nullptr);
  });
  t.add("set_quit_prompt", RunMode::Sync, [](const Args& a, CallContext&) -> Result<Json> {
    auto strings = read_quit_prompt_strings(a);
    if (auto st = store_quit_prompt(app_quit_prompt_state(), std::move(strings)); !st) return fail(st.error());
    return Json(nullptr);
  });
}

}  // namespace orvik::app
