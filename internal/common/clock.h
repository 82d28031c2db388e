#pragma once

#include <chrono>
#include <memory>

#include "internal/common/timestamp.h"

namespace zavel {

// The one source of time: the monotonic clock for durations and deadlines,
// the wall clock for time stamps and daily index names, and sleeping.
// Everything that waits or stamps takes a Clock, so that tests run pauses
// and time limits on a fake one without real waits.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic: a wall-clock change never moves it.
  [[nodiscard]] virtual TimePoint Now() const = 0;
  // The wall-clock instant in the host's local zone.
  [[nodiscard]] virtual Timestamp WallNow() const = 0;
  virtual void Sleep(Duration d) = 0;
  // Sleeps for d unless wakeFd is or turns readable first (-1: a plain
  // Sleep). Returns false when it was woken. A clock that does not sleep
  // for real (a test's) sleeps and then looks at the descriptor once.
  [[nodiscard]] virtual bool SleepUnless(Duration d, int wakeFd);
};

// The host's clocks and a real sleep. Shared; never null.
[[nodiscard]] std::shared_ptr<Clock> SystemClock();

// Seconds between two monotonic instants.
[[nodiscard]] inline double SecondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace zavel
