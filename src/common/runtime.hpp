#pragma once
// The task runtime: worker threads for task coroutines (their timers and sockets too), a bounded
// pool of blocking threads for file, ZIP and database work only, and an I/O context for the
// servers and long-lived followers. Every job runs under the panic catch: an escaping exception is
// logged to panic.log and never ends the program from a worker.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/panic.hpp"

namespace orvik {

// A pool of up to `threads` workers on one io_context. With `on_demand`, no worker starts with
// the pool: one more starts whenever a job is posted while every started worker has a job of its
// own, so a pool whose jobs come only through post() holds no more threads than were ever busy at
// once. Work handed to context() directly (coroutines, timers, sockets) needs the workers started
// up front.
class ThreadPool {
 public:
  ThreadPool(std::string name, unsigned threads, bool on_demand = false);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  void post(std::function<void()> fn);
  void stop();
  unsigned size() const { return count_; }
  // Workers started so far.
  unsigned started() const;

 private:
  void start_worker();  // with mu_ held

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::string name_;
  unsigned count_;
  bool on_demand_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  // Jobs posted and not yet finished (on-demand pools only).
  std::atomic<unsigned> outstanding_{0};
};

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

// Threads of the blocking pool, and how many jobs may wait for one of them.
inline constexpr unsigned kBlockingThreads = 16;
inline constexpr std::size_t kBlockingQueueLimit = 512;

class Runtime {
 public:
  // The process-wide runtime, made on first use.
  static Runtime& get();

  // Where task coroutines run (co_spawn on tasks().get_executor()).
  boost::asio::io_context& tasks() { return tasks_.context(); }

  // A plain job on the task threads (it must not wait on anything).
  void spawn(std::function<void()> fn) { tasks_.post(std::move(fn)); }

  // File, ZIP or database work. False, and nothing queued, when kBlockingQueueLimit jobs already
  // wait for a thread: the caller answers "busy" or tries later.
  bool post_blocking(std::function<void()> fn);
  // Jobs queued or running on the blocking pool.
  std::size_t blocking_load() const { return blocking_load_.load(); }

  // The servers' sockets and the followers' timers.
  boost::asio::io_context& io() { return io_.context(); }

  void stop();

 private:
  Runtime();
  ThreadPool tasks_;
  ThreadPool blocking_;
  ThreadPool io_;
  std::atomic<std::size_t> blocking_load_{0};
};

}  // namespace orvik
