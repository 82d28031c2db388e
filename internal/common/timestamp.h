#pragma once

#include <cstdint>
#include <ctime>

namespace zavel {

// A wall-clock instant with the local time zone offset it was taken in, as
// the metric documents print it (RFC 3339 with the local offset).
struct Timestamp {
  int64_t seconds = 0;    // since the Unix epoch
  int32_t nanos = 0;      // 0..999999999
  int32_t utcOffset = 0;  // seconds east of UTC at that instant

  [[nodiscard]] bool IsZero() const { return seconds == 0 && nanos == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The current wall-clock time in the host's local zone.
[[nodiscard]] Timestamp Now();

// The given instant with the local zone's offset at that instant.
[[nodiscard]] Timestamp FromTimespec(const timespec& ts);

// Seconds on the monotonic clock, for durations that a wall-clock change
// must not affect.
[[nodiscard]] double MonotonicSeconds();

}  // namespace zavel
