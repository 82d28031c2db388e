#pragma once

#include <cstddef>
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

// The longest text WriteRFC3339 writes: "9999-12-31T23:59:59.999999999-23:59".
inline constexpr size_t kMaxRFC3339Bytes = 35;

// Writes the instant at w as RFC 3339, with the fraction's trailing zeros
// trimmed and the instant's own offset in whole minutes ("Z" when it is
// zero); needs kMaxRFC3339Bytes at w and returns the end. An instant RFC
// 3339 cannot say (its year outside 0..9999, or an offset of 24 hours or
// more) writes nothing: the result is nullptr and *err the failure text.
// The calendar is worked out here, with no time zone database, because
// every metric document carries a time stamp.
[[nodiscard]] char* WriteRFC3339(char* w, const Timestamp& t, const char** err);

}  // namespace zavel
