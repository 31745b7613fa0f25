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

}  // namespace orvik
