#pragma once
// Task coroutines: C++20 coroutines on Boost.Asio. A task waits only by co_await, which holds no
// thread: on_blocking hands file, ZIP and database work to the blocking pool and resumes the task
// on its own executor when the work is done; sleep_for waits on a timer.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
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

// Completes `handler` on its own executor, never inside the caller's stack.
template <class Handler, class... Values>
void complete_on_own_executor(Handler handler, Values... values) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [handler = std::move(handler), values = std::make_tuple(std::move(values)...)]() mutable {
    std::apply([&](auto&... v) { std::move(handler)(std::move(v)...); }, values);
  });
}

}  // namespace detail

namespace detail {

// The job and the task's completion, on the blocking pool.
template <class R, class F, class Handler>
void run_blocking(std::shared_ptr<F> work, Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  bool queued = Runtime::get().post_blocking([shared, work] {
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      try {
        (*work)();
      } catch (...) {
        error = std::current_exception();
      }
      complete_on_own_executor(std::move(*shared), error);
    } else {
      std::optional<R> value;
      try {
        value.emplace((*work)());
      } catch (...) {
        error = std::current_exception();
      }
      complete_on_own_executor(std::move(*shared), error, std::move(value));
    }
  });
  if (queued) return;
  if constexpr (std::is_void_v<R>) {
    complete_on_own_executor(std::move(*shared), std::make_exception_ptr(BlockingPoolBusy()));
  } else {
    complete_on_own_executor(std::move(*shared), std::make_exception_ptr(BlockingPoolBusy()), std::optional<R>());
  }
}

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

template <class R>
Task<R> unwrap_blocking(Task<std::optional<R>> t) {
  co_return std::move(*co_await std::move(t));
}

}  // namespace detail

// Runs fn() on the blocking pool (file, ZIP and database work only: nothing there may wait on the
// network or a child process) and resumes the calling task with its value. An exception thrown by
// fn is rethrown in the task; a full queue throws BlockingPoolBusy.
//
// Not a coroutine itself, and fn is taken by reference: it is moved out of the caller's expression
// before anything suspends. (GCC 12 destroys a by-value class argument of a call inside a co_await
// expression twice; a capturing lambda written in place inside `co_await on_blocking(...)` is safe
// this way.)
template <class Fn>
Task<std::invoke_result_t<std::decay_t<Fn>&>> on_blocking(Fn&& fn) {
  using F = std::decay_t<Fn>;
  using R = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  auto work = std::make_shared<F>(std::forward<Fn>(fn));
  auto start = [](auto handler, std::shared_ptr<F> w) { detail::run_blocking<R>(std::move(w), std::move(handler)); };
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::BlockingSignature<R>::type>(
        start, asio::use_awaitable, std::move(work));
  } else {
    return detail::unwrap_blocking<R>(
        asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::BlockingSignature<R>::type>(
            start, asio::use_awaitable, std::move(work)));
  }
}

// Waits on a timer of the task's own executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace orvik
