/*
 * Implements the real clock, shared by the whole process, and two sleeps that a descriptor can cut
 * short: the real clock waits in poll, the default only looks before and after sleeping.
 */
#include "internal/common/clock.h"

#include <poll.h>

#include <algorithm>
#include <thread>

namespace zavel {

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

class RealClock final : public Clock {
 public:
  [[nodiscard]] TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] Timestamp WallNow() const override { return zavel::Now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
  [[nodiscard]] bool SleepUnless(Duration d, int wakeFd) override {
    if (wakeFd < 0) {
      Sleep(d);
      return true;
    }
    const TimePoint end = Now() + d;
    for (;;) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a timeout of 0.
      // Computed anew each round, because a signal or the cap of 1 << 30 ms can end a poll early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Now()).count();
      pollfd p{wakeFd, POLLIN, 0};
      const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0);
      if (n > 0) return false;
      if (n == 0 && Now() >= end) return true;
    }
  }
};

}  // namespace

bool Clock::SleepUnless(Duration d, int wakeFd) {
  if (readable(wakeFd)) return false;
  Sleep(d);
  return !readable(wakeFd);
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace zavel
