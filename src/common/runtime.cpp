#include "common/runtime.hpp"

#include <algorithm>

namespace orvik {

ThreadPool::ThreadPool(std::string name, unsigned threads) : guard_(boost::asio::make_work_guard(ctx_)) {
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

Runtime::Runtime()
    : tasks_("orvik-task", std::max(4u, std::thread::hardware_concurrency())),
      blocking_("orvik-blocking", 16),
      io_("orvik-io", 2) {}

void Runtime::stop() {
  io_.stop();
  tasks_.stop();
  blocking_.stop();
}

}  // namespace orvik
