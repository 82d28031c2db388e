#pragma once

// The bulk request's body: each document under an action line that names
// its daily index.

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "internal/collector/collector.h"
#include "internal/common/error.h"

namespace zavel::output {

// "<index>-YYYYMMDD" with the date of t in the host's local time zone.
[[nodiscard]] std::string DailyIndexName(std::string_view index, std::time_t t);

// The line that goes before each document of the bulk body, its line feed
// included: an "index" action into dailyIndex.
[[nodiscard]] std::string ActionLine(std::string_view dailyIndex);

// The bulk body for one snapshot: per document an action line naming the
// index and the compact document, each ended by a line feed. A document that
// cannot be encoded leaves out both of its lines, so the cluster never sees an
// action without its document. Appends to out; returns the number of
// documents written. Each left-out document is reported to onSkip.
size_t AppendBulkBody(std::string& out, const collector::Metrics& m, std::string_view dailyIndex,
                      const std::function<void(const Error&)>& onSkip = {});

}  // namespace zavel::output
