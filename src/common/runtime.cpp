#include "common/runtime.hpp"

#include <algorithm>

#include <sched.h>

namespace orvik {

ThreadPool::ThreadPool(std::string name, unsigned threads, bool on_demand)
    : ctx_(static_cast<int>(threads)),
      guard_(boost::asio::make_work_guard(ctx_)),
      name_(std::move(name)),
      count_(threads),
      on_demand_(on_demand) {
  if (on_demand_) return;
  std::lock_guard lk(mu_);
  for (unsigned i = 0; i < threads; ++i) start_worker();
}

void ThreadPool::start_worker() {
  threads_.emplace_back([this] {
    set_thread_name(name_);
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

unsigned ThreadPool::started() const {
  std::lock_guard lk(mu_);
  return static_cast<unsigned>(threads_.size());
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::post(std::function<void()> fn) {
  if (!on_demand_) {
    boost::asio::post(ctx_, [fn = std::move(fn)] { catch_panic(fn); });
    return;
  }
  unsigned busy = ++outstanding_;
  {
    std::lock_guard lk(mu_);
    if (!stopped_ && busy > threads_.size() && threads_.size() < count_) start_worker();
  }
  boost::asio::post(ctx_, [this, fn = std::move(fn)] {
    struct Done {
      std::atomic<unsigned>& n;
      ~Done() { --n; }
    } done{outstanding_};
    catch_panic(fn);
  });
}

void ThreadPool::stop() {
  guard_.reset();
  ctx_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
}

Runtime& Runtime::get() {
  // Never destroyed: worker threads may still run while static objects are torn down at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Task threads only compute (a task that waits holds none), so a few suffice on any machine: as
// many as the CPUs the process may use, from 4 to 8. Blocking threads start as jobs need them
// (every blocking job comes through post_blocking), so a start that reads one file holds one.
Runtime::Runtime()
    : tasks_("orvik-task", std::clamp(usable_cpus(), 4u, 8u)),
      blocking_("orvik-blocking", kBlockingThreads, /*on_demand=*/true),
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
