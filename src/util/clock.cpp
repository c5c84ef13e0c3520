/*
 * Backs Clock::Real() with one stateless object, built on first use, that reads steady_clock and
 * time() at each call.
 */
#include "util/clock.h"

#include <ctime>

namespace fh {

namespace {

class RealClock : public Clock {
 public:
  Instant Now() const override { return std::chrono::steady_clock::now(); }
  int64_t UnixNow() const override { return static_cast<int64_t>(std::time(nullptr)); }
};

}  // namespace

const Clock& Clock::Real() {
  static const RealClock clock;
  return clock;
}

}  // namespace fh
