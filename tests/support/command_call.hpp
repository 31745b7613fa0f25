#pragma once
// Calls one command the way the dispatcher does and waits for its answer (tests only).
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "dispatch/dispatcher.hpp"

namespace orvik::test {

inline Result<Json> call_command(const dispatch::Command& cmd, Json args, dispatch::CallContext ctx = {},
                                 std::chrono::seconds within = std::chrono::seconds(60)) {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto f = answer->get_future();
  dispatch::invoke_command(cmd, std::move(args), [answer](Result<Json> r) { answer->set_value(std::move(r)); },
                      std::move(ctx));
  if (f.wait_for(within) != std::future_status::ready) return fail("no answer from " + cmd.name);
  return f.get();
}

inline Result<Json> call_command(const dispatch::CommandTable& table, const std::string& name, Json args,
                                 dispatch::CallContext ctx = {}) {
  const dispatch::Command* cmd = table.find(name);
  if (!cmd) return fail(dispatch::command_not_found(name));
  return call_command(*cmd, std::move(args), std::move(ctx));
}

}  // namespace orvik::test

namespace orvik::test {

// Runs one task to its end on the task executor and hands back its value (tests only).
template <class T>
T wait_task(Task<T> task) {
  auto f = boost::asio::co_spawn(Runtime::get().tasks(), std::move(task), boost::asio::use_future);
  return f.get();
}

}  // namespace orvik::test
