// A cancellation token: background work checks it between steps and waits on
// it instead of sleeping, so that cancelling wakes every waiter at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/error.h"

namespace fh {

// The error a cancelled token reports.
inline const Error ErrCancelled{ErrorKind::kCancelled, "context canceled"};

class CancelToken {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // ErrCancelled once cancelled, nothing before.
  Status Err() const {
    if (Cancelled()) return Fail(ErrCancelled);
    return Ok();
  }

  // Waits for `d` or until the token is cancelled, whichever comes first;
  // returns the token's error when it was cancelled.
  Status Wait(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait_for(lock, d, [&] { return cancelled_; });
    --waiting_;
    if (cancelled_) return Fail(ErrCancelled);
    return Ok();
  }

  // Callers in Wait now.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
  mutable int waiting_ = 0;  // guarded by mu_
};

}  // namespace fh
