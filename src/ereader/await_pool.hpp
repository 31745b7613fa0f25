#pragma once
// Awaiting file work from the e-reader server's coroutines: the work runs on the blocking pool and
// the coroutine resumes on its own executor; no I/O thread waits for a disk.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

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

template <class F>
Task<std::invoke_result_t<F>> on_blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>);
  auto ex = co_await asio::this_coro::executor;
  // Every callable is named before it is awaited: g++ 12 destroys a capturing temporary written
  // inside a co_await expression twice.
  auto initiate = [ex](auto handler, F work) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    (void)Runtime::get().blocking([shared, ex, work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<R> value;
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [shared, error, value = std::move(value)]() mutable { (*shared)(error, std::move(value)); });
    });
  };
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
  co_return std::move(*value);
}

inline Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace orvik
