#include "internal/common/timestamp.h"

#include <time.h>

namespace zavel {

Timestamp FromTimespec(const timespec& ts) {
  Timestamp t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  struct tm local {};
  time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &local) != nullptr) t.utcOffset = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

Timestamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace zavel
