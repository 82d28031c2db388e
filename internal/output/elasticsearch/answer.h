#pragma once

// The readers of the cluster's answers: a 2xx bulk answer (what it rejected,
// item by item) and GET /'s answer (the cluster's version and name). Pure
// functions of the body: the output, the start-up check, tests and fuzz
// targets share them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace zavel::output {

// What a 2xx bulk answer says about documents the cluster refused.
struct Rejection {
  size_t rejected = 0;  // items carrying an error
  // The first one's "type: reason", or when its error is not an object with
  // those, an excerpt of the error's JSON; fit for a log line (control
  // characters escaped, about 1 KiB at most).
  std::string first;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// A 2xx bulk answer can still carry rejected documents ("errors": true).
// Nothing when the answer does not say "errors": true or the body cannot be
// read as a bulk answer. Only an answer whose top-level "errors" is true is
// parsed: the usual all-accepted answer costs one scan for that member. The
// answer is read as a stream of events, never built into a tree nor
// re-encoded: memory and stack stay bounded however deep it nests.
[[nodiscard]] std::optional<Rejection> RejectedItems(std::string_view body);

// A 2xx bulk answer item by item, for sending again what the cluster pushed
// back.
struct BulkItems {
  size_t items = 0;     // item objects in "items"
  size_t rejected = 0;  // items carrying an error
  // Positions (in "items") of rejected items whose status is 429 or 5xx:
  // the cluster could not take them now, and may later.
  std::vector<size_t> retryable;
  // The first error of all, among those, and among the other rejected
  // items, each as Rejection::first.
  std::string first;
  std::string firstRetryable;
  std::string firstOther;
};

// As RejectedItems, item by item: nothing when the answer does not say
// "errors": true or cannot be read as a bulk answer.
[[nodiscard]] std::optional<BulkItems> ReadBulkItems(std::string_view body);

// What the start-up check reads from GET /'s answer, as the cluster wrote
// it (not yet fit for a log line).
struct ClusterInfo {
  std::optional<std::string> version;      // "version": {"number": "<text>"}
  std::optional<std::string> clusterName;  // "cluster_name": "<text>"
};

// The answer read as one JSON object, streamed like RejectedItems. An error
// (InvalidInput) when it is empty, not JSON, or JSON of another type.
[[nodiscard]] Result<ClusterInfo> ReadClusterInfo(std::string_view body);

}  // namespace zavel::output
