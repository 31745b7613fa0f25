#pragma once
// Calls one command the way the dispatcher does and waits for its answer (tests only).
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.hpp"

namespace orvik::test {

inline Result<Json> call_command(const app::Command& cmd, Json args, app::CallContext ctx = {},
                                 std::chrono::seconds within = std::chrono::seconds(60)) {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto f = answer->get_future();
  app::invoke_command(cmd, std::move(args), [answer](Result<Json> r) { answer->set_value(std::move(r)); },
                      std::move(ctx));
  if (f.wait_for(within) != std::future_status::ready) return fail("no answer from " + cmd.name);
  return f.get();
}

inline Result<Json> call_command(const app::CommandTable& table, const std::string& name, Json args,
                                 app::CallContext ctx = {}) {
  const app::Command* cmd = table.find(name);
  if (!cmd) return fail(app::command_not_found(name));
  return call_command(*cmd, std::move(args), std::move(ctx));
}

}  // namespace orvik::test
