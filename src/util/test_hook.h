// A function a test can have run at one point of an operation, such as
// between a check and the step it guards, to make a race happen on cue.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace fh {

// Empty unless a test sets it; Set and Run may be called from any thread.
class TestHook {
 public:
  void Set(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // Runs the function, if any, outside the lock (it may block or call Set).
  void Run() const {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (fn) fn();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> fn_;  // guarded by mu_
};

}  // namespace fh
