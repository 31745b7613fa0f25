#pragma once
// Task coroutines: C++20 coroutines on Boost.Asio. A task waits only by co_await, which holds no
// thread: on_blocking hands file, ZIP and database work to the blocking pool and resumes the task
// on its own executor when the work is done; sleep_for waits on a timer.
//
// Writing a co_await: g++ 12 destroys twice a lambda or a brace-initialised aggregate written
// inside a co_await expression. Name it in a local first and std::move it into the call:
//
//   auto read = [id] { return load(id); };
//   auto row = co_await on_blocking(std::move(read));
//
// (tests/lint/co_await_check.py refuses the in-place form in src/, engine/ and tests/.)
#include <chrono>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"

namespace orvik {

template <class T = void>
using Task = boost::asio::awaitable<T>;

inline constexpr const char* kBlockingPoolBusy =
    "Too much file and database work is waiting; please try again in a moment.";

// Thrown by on_blocking when the blocking pool's queue is full. A command answers its message
// (it is not an internal fault).
class BlockingPoolBusy : public std::runtime_error {
 public:
  BlockingPoolBusy() : std::runtime_error(kBlockingPoolBusy) {}
};

namespace detail {

// What a job on the blocking pool hands back: its value (none for void) or its exception.
template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

}  // namespace detail

// Runs fn() on the blocking pool (file, ZIP and database work only: nothing there may wait on the
// network or a child process) and resumes the calling task on its own executor with fn's value.
// An exception thrown by fn is rethrown in the task; a full queue throws BlockingPoolBusy.
template <class F>
Task<std::invoke_result_t<F&>> on_blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [ex](auto handler, F work) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto job = [shared, ex, work = std::move(work)]() mutable {
      auto out = std::make_shared<Outcome>();
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          out->value.emplace(work());
        }
      } catch (...) {
        out->error = std::current_exception();
      }
      asio::post(ex, [shared, out] { (*shared)(out); });
    };
    if (Runtime::get().post_blocking(std::move(job))) return;
    auto busy = std::make_shared<Outcome>();
    busy->error = std::make_exception_ptr(BlockingPoolBusy());
    asio::post(ex, [shared, busy] { (*shared)(busy); });
  };
  std::shared_ptr<Outcome> out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                               void(std::shared_ptr<Outcome>)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// Awaits a callback-style API: start(done) begins the work and done(value) is called once, from any
// thread (a shell dialog, for instance). The task resumes on its own executor with the value; a
// second call of done is ignored.
template <class T, class Start>
Task<T> on_callback(Start start) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [ex](auto handler, Start begin) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto called = std::make_shared<std::atomic<bool>>(false);
    std::function<void(T)> done = [ex, shared, called](T value) {
      if (called->exchange(true)) return;
      asio::post(ex, [shared, v = std::move(value)]() mutable { (*shared)(std::move(v)); });
    };
    begin(std::move(done));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate),
                                                                                  asio::use_awaitable, std::move(start));
}

// Waits on a timer of the task's own executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace orvik
