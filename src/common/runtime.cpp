#include "common/runtime.hpp"

#include <algorithm>

namespace orvik {

ThreadPool::ThreadPool(std::string name, unsigned threads)
    : ctx_(static_cast<int>(threads)), guard_(boost::asio::make_work_guard(ctx_)), count_(threads) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      set_thread_name(name);
      for (;;) {
        try {
          ctx_.run();
          return;
        } catch (...) {
          // A handler that threw (timers, sockets): logged, and the thread goes on serving.
          log_current_exception();
        }
      }
    });
  }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::post(std::function<void()> fn) {
  boost::asio::post(ctx_, [fn = std::move(fn)] { catch_panic(fn); });
}

void ThreadPool::stop() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  threads_.clear();
}

Runtime& Runtime::get() {
  // Never destroyed: worker threads may still run while static objects are torn down at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

// Task threads only compute (a task that waits holds none), so a few suffice on any machine.
Runtime::Runtime()
    : tasks_("orvik-task", std::clamp(std::thread::hardware_concurrency(), 4u, 8u)),
      blocking_("orvik-blocking", kBlockingThreads),
      io_("orvik-io", 2) {}

bool Runtime::post_blocking(std::function<void()> fn) {
  std::size_t load = blocking_load_.load();
  do {
    if (load >= kBlockingThreads + kBlockingQueueLimit) return false;
  } while (!blocking_load_.compare_exchange_weak(load, load + 1));
  blocking_.post([this, fn = std::move(fn)] {
    struct Done {
      std::atomic<std::size_t>& load;
      ~Done() { --load; }
    } done{blocking_load_};
    fn();
  });
  return true;
}

void Runtime::stop() {
  io_.stop();
  tasks_.stop();
  blocking_.stop();
}

}  // namespace orvik
