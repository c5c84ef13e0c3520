// A source of the current time that tests can replace and move by hand.
//
// Monotonic instants measure windows and time limits (throttling, caches);
// Unix seconds are what gets stored and compared with stored times.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace fh {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
  virtual int64_t UnixNow() const = 0;

  // The process-wide real clock.
  static const Clock& Real();
};

// A clock that stands still until the test moves it. Safe to read from
// several threads while a test advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t unix_now = 1700000000) : unix_(unix_now) {}

  Instant Now() const override {
    std::lock_guard lock(mu_);
    return Instant() + std::chrono::hours(24) + advanced_;
  }
  int64_t UnixNow() const override {
    std::lock_guard lock(mu_);
    return unix_ + std::chrono::duration_cast<std::chrono::seconds>(advanced_).count();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    advanced_ += d;
  }

 private:
  mutable std::mutex mu_;
  int64_t unix_;
  // Instants start a day after the zero instant, so that "never" (the zero
  // instant) stays clearly in the past.
  std::chrono::nanoseconds advanced_{0};  // guarded by mu_
};

}  // namespace fh
