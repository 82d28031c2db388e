#pragma once

// The Elasticsearch output's pure steps of a pass, for tests, benchmarks and
// fuzz targets.

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/collector/collector.h"
#include "internal/common/error.h"

namespace zavel::output::detail {

// "<index>-YYYYMMDD" with the date of t in the host's local time zone.
[[nodiscard]] std::string DailyIndexName(std::string_view index, std::time_t t);

// The bulk body for one snapshot: per document an action line naming the
// index and the compact document, each ended by a line feed. A document that
// cannot be encoded leaves out both of its lines, so the cluster never sees an
// action without its document. Appends to out; returns the number of
// documents written. Each left-out document is reported to onSkip.
size_t AppendBulkBody(std::string& out, const collector::Metrics& m, std::string_view dailyIndex,
                      const std::function<void(const Error&)>& onSkip = {});

// What a 2xx bulk answer says about documents the cluster refused.
struct Rejection {
  size_t rejected = 0;  // items carrying an error
  std::string first;    // the first one's "type: reason"
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// A 2xx bulk answer can still carry rejected documents ("errors": true).
// Nothing when every item was accepted or the body cannot be read as a bulk
// answer. Only an answer whose top-level "errors" is true is parsed: the
// usual all-accepted answer costs one scan for that member.
[[nodiscard]] std::optional<Rejection> RejectedItems(std::string_view body);

}  // namespace zavel::output::detail
