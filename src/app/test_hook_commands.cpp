/*
 * Holds a process-wide switch and a command that runs a child process; turning the switch on
 * registers nothing by itself, as it is read when the command table is built.
 */
#include "app/test_hook_commands.hpp"

#include <atomic>
#include <chrono>

#include "sidecar/async_process.hpp"

namespace orvik::app {

using dispatch::Args;
using dispatch::CallContext;
using dispatch::CommandTable;

namespace {
std::atomic<bool> g_enabled{false};
}

void enable_test_hook_commands() { g_enabled = true; }
bool test_hook_commands_enabled() { return g_enabled; }

void register_test_hook_commands(CommandTable& t) {
  t.add_task("test_wait_child", [](Args a, CallContext) -> Task<Result<Json>> {
    auto seconds = a.unsigned_integer("seconds", 60);
    sidecar::EngineCommand cmd;
    cmd.program = "/bin/sleep";
    cmd.args = {std::to_string(seconds)};
    cmd.stdin_null = true;
    sidecar::ChildLimits limits;
    // The limit lies 30 seconds beyond the sleep, so 60 seconds of sleep get 90 and the child can
    // end first.
    limits.time_limit = std::chrono::seconds(seconds + 30);
    auto wait = sidecar::run_child_async(std::move(cmd), std::move(limits));
    auto out = co_await std::move(wait);
    if (!out) co_return fail(out.error());
    if (out->end != sidecar::ChildEnd::Exited || out->code != 0) co_return fail("the child did not end by itself");
    co_return Json(nullptr);
  });
}

}  // namespace orvik::app
