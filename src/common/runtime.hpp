#pragma once
// The task runtime: worker threads for task commands, a pool of blocking threads for file, ZIP
// and database work, and an I/O context for timers and sockets. Every job runs under the panic
// catch: an escaping exception is logged to panic.log and never ends the program from a worker.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/panic.hpp"
#include "common/result.hpp"

namespace orvik {

class ThreadPool {
 public:
  ThreadPool(std::string name, unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  void post(std::function<void()> fn);
  void stop();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  // The process-wide runtime, made on first use.
  static Runtime& get();

  // A task: command bodies and long-lived followers.
  void spawn(std::function<void()> fn) { tasks_.post(std::move(fn)); }

  // Blocking work, with its result (an escaping exception reaches the future).
  template <class F>
  auto blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    blocking_.post([task] { (*task)(); });
    return fut;
  }

  // Timers and sockets.
  boost::asio::io_context& io() { return io_.context(); }

  void stop();

 private:
  Runtime();
  ThreadPool tasks_;
  ThreadPool blocking_;
  ThreadPool io_;
};

// Runs fn on the blocking pool and waits for it (never on the main thread); a job that dies
// answers its failure text. fn returns a Result or Status.
template <class F>
auto wait_blocking(F fn) -> std::invoke_result_t<F> {
  auto fut = Runtime::get().blocking(std::move(fn));
  try {
    return fut.get();
  } catch (...) {
    return fail(log_current_exception());
  }
}

}  // namespace orvik
