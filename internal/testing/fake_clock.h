#pragma once

#include <mutex>
#include <vector>

#include "internal/common/clock.h"

namespace zavel::testing {

// A clock that moves only when told to: Sleep advances it at once (and
// records the pause), so pauses and deadlines run without real waits.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Timestamp wall = Timestamp{1765800000, 0, 0}) : wall_(wall) {}

  [[nodiscard]] TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  [[nodiscard]] Timestamp WallNow() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    advanceLocked(d);
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    advanceLocked(d);
  }
  void SetWall(Timestamp t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  [[nodiscard]] std::vector<Duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  void advanceLocked(Duration d) {
    if (d <= Duration::zero()) return;
    now_ += d;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() + wall_.nanos;
    wall_.seconds += ns / 1000000000;
    wall_.nanos = static_cast<int32_t>(ns % 1000000000);
  }

  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};
  Timestamp wall_;
  std::vector<Duration> sleeps_;
};

}  // namespace zavel::testing
