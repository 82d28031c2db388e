/*
 * Takes wall-clock instants with their local offset and prints them as RFC 3339. The reading side
 * asks the C library for the offset once and keeps it beside the instant, so printing needs only
 * integer arithmetic. WriteRFC3339 folds stray nanoseconds into the seconds, checks the range,
 * shifts to local time and splits that into days and second of day. It writes only after the last
 * check, so a refused instant leaves the buffer untouched.
 */
#include "internal/common/timestamp.h"

#include <time.h>

namespace zavel {

namespace {

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days): no time zone database in the hot path.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Years are counted from 1 March, so the leap day comes last and the month lengths follow one
// formula. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306, month
// index 10, hence 1 January. January and February belong to the next calendar year: 369 + 1600 + 1
// = 1970.
CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// v must be below 100, or the first character is not a digit.
inline char* put2(char* w, unsigned v) {
  w[0] = static_cast<char>('0' + v / 10);
  w[1] = static_cast<char>('0' + v % 10);
  return w + 2;
}

// Seconds of 0000-01-01T00:00:00 and 10000-01-01T00:00:00 from the epoch:
// the instants RFC 3339 can write lie between them.
constexpr int64_t kMinRFC3339Seconds = -62167219200;
constexpr int64_t kMaxRFC3339Seconds = 253402300800;

constexpr const char* kYearOutOfRange = "timestamp: year outside of range [0,9999]";
constexpr const char* kOffsetOutOfRange = "timestamp: time zone offset hour outside of range [0,23]";

}  // namespace

Timestamp FromTimespec(const timespec& ts) {
  Timestamp t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  struct tm local {};
  time_t secs = ts.tv_sec;
  // If the lookup fails, the offset stays 0 and the instant prints as UTC.
  if (localtime_r(&secs, &local) != nullptr) t.utcOffset = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

Timestamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

char* WriteRFC3339(char* w, const Timestamp& t, const char** err) {
  int64_t seconds = t.seconds;
  int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= 1000000000) {
    // Rounds down so that nanos ends up in 0..999999999: -1 carries -1 and leaves 999999999.
    const int64_t carry = nanos >= 0 ? nanos / 1000000000 : (nanos - 999999999) / 1000000000;
    seconds += carry;  // |carry| <= 3: cannot overflow before the range check below
    nanos -= carry * 1000000000;
  }
  // Range-check before adding the offset so that nothing can overflow.
  constexpr int64_t kTwoDays = int64_t{2} * 86400;
  if (seconds < kMinRFC3339Seconds - kTwoDays || seconds > kMaxRFC3339Seconds + kTwoDays) {
    *err = kYearOutOfRange;
    return nullptr;
  }
  const int64_t local = seconds + t.utcOffset;
  if (local < kMinRFC3339Seconds || local >= kMaxRFC3339Seconds) {
    *err = kYearOutOfRange;
    return nullptr;
  }
  // The offset is written in whole minutes, truncated toward zero.
  const int32_t offsetMinutes = t.utcOffset / 60;
  const auto absOffsetMinutes =
      static_cast<unsigned>(offsetMinutes < 0 ? -static_cast<int64_t>(offsetMinutes) : offsetMinutes);
  if (absOffsetMinutes / 60 >= 24) {
    *err = kOffsetOutOfRange;
    return nullptr;
  }

  int64_t days = local / 86400;
  int64_t secondOfDay = local % 86400;
  // Division truncates toward zero: local second -1 gives day 0, second -1, corrected here to day
  // -1, second 86399.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  const auto sod = static_cast<unsigned>(secondOfDay);
  const auto year = static_cast<unsigned>(date.year);

  w = put2(w, year / 100);
  w = put2(w, year % 100);
  *w++ = '-';
  w = put2(w, date.month);
  *w++ = '-';
  w = put2(w, date.day);
  *w++ = 'T';
  w = put2(w, sod / 3600);
  *w++ = ':';
  w = put2(w, sod / 60 % 60);
  *w++ = ':';
  w = put2(w, sod % 60);
  if (nanos != 0) {
    auto frac = static_cast<uint32_t>(nanos);
    int digits = 9;
    // Ends because nanos is not zero: 250000000 becomes 25 with two digits.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    *w++ = '.';
    // Filled from the right to keep leading zeros: one nanosecond writes 000000001.
    for (int i = digits - 1; i >= 0; --i) {
      w[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    w += digits;
  }
  if (t.utcOffset == 0) {
    *w++ = 'Z';
  } else {
    *w++ = offsetMinutes < 0 ? '-' : '+';
    w = put2(w, absOffsetMinutes / 60);
    *w++ = ':';
    w = put2(w, absOffsetMinutes % 60);
  }
  return w;
}

}  // namespace zavel
