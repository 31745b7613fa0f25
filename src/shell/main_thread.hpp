#pragma once
// Running a task on a shell's main thread and waiting for what it returns.
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "shell/shell.hpp"

namespace orvik::shell {

// Runs fn on the main thread of `shell` and waits for it (in place when already there).
template <class F>
auto run_on_main(Shell& shell, F fn) -> decltype(fn()) {
  if (shell.on_main_thread()) return fn();
  using R = decltype(fn());
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  shell.post([p, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  });
  return f.get();
}

}  // namespace orvik::shell
