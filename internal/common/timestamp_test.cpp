/*
 * Checks the RFC 3339 writer against fixed texts, against the C library's calendar and at the
 * edges of what the format can say. The tests go through one helper that turns success and failure
 * alike into a string, so a single comparison covers both. The cases set the offset by hand, which
 * keeps the results independent of the host's time zone.
 */
#include "internal/common/timestamp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <string>

namespace zavel {
namespace {

// 2023-11-14T22:13:20Z
constexpr int64_t kSeconds = 1700000000;

// The text, or "error: " and the failure text.
std::string rfc3339(const Timestamp& t) {
  // Exactly the documented bound, with no room for a terminator: the writer adds none, and the
  // string is built from the two pointers.
  char buf[kMaxRFC3339Bytes];
  const char* err = nullptr;
  const char* end = WriteRFC3339(buf, t, &err);
  // A failure that leaves err unset shows as "(none)" instead of reading a null pointer.
  if (end == nullptr) return std::string("error: ") + (err != nullptr ? err : "(none)");
  return std::string(static_cast<const char*>(buf), end);
}

TEST(RFC3339Test, Forms) {
  struct Case {
    const char* name;
    Timestamp ts;
    const char* want;
  };
  // The offset moves the clock as well as the suffix: 22:13:20 plus 5:30 is 03:43:20 on the next
  // day. With an offset of 3659 seconds the clock moves by all 3659, to 23:14:19, while the suffix
  // keeps only +01:00.
  const Case cases[] = {
      {"epoch", {0, 0, 0}, "1970-01-01T00:00:00Z"},
      {"half second", {kSeconds, 500000000, 0}, "2023-11-14T22:13:20.5Z"},
      {"millis trimmed", {kSeconds, 123000000, 0}, "2023-11-14T22:13:20.123Z"},
      {"one nano", {kSeconds, 1, 0}, "2023-11-14T22:13:20.000000001Z"},
      {"all nine digits", {kSeconds, 999999999, 0}, "2023-11-14T22:13:20.999999999Z"},
      {"negative offset shifts the wall clock", {kSeconds, 0, -5 * 3600}, "2023-11-14T17:13:20-05:00"},
      {"half-hour offset crosses midnight", {kSeconds, 250000000, 5 * 3600 + 1800}, "2023-11-15T03:43:20.25+05:30"},
      {"negative half hour", {kSeconds, 0, -1800}, "2023-11-14T21:43:20-00:30"},
      {"offset before the epoch", {0, 0, -5 * 3600}, "1969-12-31T19:00:00-05:00"},
      {"before the epoch", {-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {"before the epoch with a fraction", {-1, 900000000, 0}, "1969-12-31T23:59:59.9Z"},
      {"leap day", {1709211600, 0, 0}, "2024-02-29T13:00:00Z"},
      {"century non-leap", {4107542400, 0, 0}, "2100-03-01T00:00:00Z"},
      {"last second of year 9999", {253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      {"first instant of year 0", {-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {"seconds of the offset are dropped", {kSeconds, 0, 3600 + 59}, "2023-11-14T23:14:19+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rfc3339(c.ts), c.want);
  }
}

// The calendar arithmetic agrees with the C library over the whole range.
TEST(RFC3339Test, AgreesWithTheCLibrary) {
  // The fixed seed repeats the same instants on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Seconds start at 0001-01-02 and offsets are quarter hours up to 14 hours either way, so the
    // local time cannot fall before year 1.
    const Timestamp ts{static_cast<int64_t>(rng() % 253402300800) - 62135596800 + 86400,
                       static_cast<int32_t>(rng() % 1000000000), (static_cast<int32_t>(rng() % 113) - 56) * 900};
    SCOPED_TRACE(ts.seconds);
    // Adding the offset first lets gmtime_r yield the local clock without consulting a zone.
    const time_t local = ts.seconds + ts.utcOffset;
    struct tm tm {};
    ASSERT_NE(gmtime_r(&local, &tm), nullptr);
    char want[64];
    snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The first 19 characters are the date and time; the fraction and offset after them are not
    // compared.
    EXPECT_EQ(rfc3339(ts).substr(0, 19), want);
  }
}

TEST(RFC3339Test, LongestFormFillsTheBound) {
  // 23:59:59 less 23:59 leaves 00:00:59. The length is 19 for date and time, 10 for the fraction
  // and 6 for the offset: 35.
  EXPECT_EQ(rfc3339(Timestamp{253402300799, 999999999, -(23 * 3600 + 59 * 60)}), "9999-12-31T00:00:59.999999999-23:59");
  static_assert(sizeof "9999-12-31T00:00:59.999999999-23:59" - 1 == kMaxRFC3339Bytes);
}

TEST(RFC3339Test, InstantsItCannotSayFail) {
  const char* const kYear = "error: timestamp: year outside of range [0,9999]";
  const char* const kOffset = "error: timestamp: time zone offset hour outside of range [0,23]";
  struct Case {
    const char* name;
    Timestamp ts;
    const char* want;
  };
  // The extreme seconds must be refused before the offset is added. The second case passes that
  // first check and fails only once its offset carries it into year 10000. The whole-day offsets
  // start from the epoch, so the year is valid and the offset check is the one that answers.
  const Case cases[] = {
      {"year 10000", {253402300800, 0, 0}, kYear},
      {"year 10000 by the offset", {253402300799, 0, 3600}, kYear},
      {"before year 0", {-62167219201, 0, 0}, kYear},
      {"largest seconds", {std::numeric_limits<int64_t>::max(), 0, 0}, kYear},
      {"smallest seconds", {std::numeric_limits<int64_t>::min(), 0, 0}, kYear},
      {"offset of a whole day", {0, 0, 24 * 3600}, kOffset},
      {"offset of minus a whole day", {0, 0, -24 * 3600}, kOffset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rfc3339(c.ts), c.want);
  }
}

}  // namespace
}  // namespace zavel
