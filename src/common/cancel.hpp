#pragma once
// A cancellation a caller hands to a long wait (a one-shot engine run, an HTTP request): cancel()
// may come from any thread; each wait registers what stops it and is told at once if the token
// was cancelled before it began.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvik {

class CancelToken {
 public:
  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

  void cancel() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      run.swap(stops_);
    }
    for (auto& f : run) f();
  }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // Runs stop on cancel(), or at once when already cancelled. stop must be cheap and not block.
  void on_cancel(std::function<void()> stop) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        stops_.push_back(std::move(stop));
        return;
      }
    }
    stop();
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> stops_;
};

}  // namespace orvik
