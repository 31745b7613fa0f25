#pragma once
// A value behind a mutex that becomes poisoned when a guard is released during unwinding, so that
// a task that failed half-way through a change never lets others see the half-done state silently.
#include <exception>
#include <mutex>
#include <utility>

#include "common/result.hpp"

namespace orvik {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), lock_(std::move(o.lock_)), unc_(o.unc_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ && std::uncaught_exceptions() > unc_) m_->poisoned_ = true;
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), lock_(m->mutex_), unc_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int unc_;
  };

  template <class... A>
  explicit PoisonMutex(A&&... a) : value_(std::forward<A>(a)...) {}

  // The guard, or "poisoned lock: another task failed inside".
  Result<Guard> lock() {
    Guard g(this);
    if (poisoned_) return fail(kPoisonedLock);
    return Result<Guard>(std::move(g));
  }
  // The guard whatever the state: for the few users that must go on with a broken lock (quitting).
  Guard lock_even_if_poisoned() { return Guard(this); }
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
};

}  // namespace orvik
