#pragma once

// The readers of the cluster's answers: a 2xx bulk answer (what it rejected,
// item by item) and GET /'s answer (the cluster's version and name). Pure
// functions of the body: the output, the start-up check, tests and fuzz
// targets share them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/http/client.h"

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

// The same readings of an answer read as it arrives (the HTTP client's
// BodySink): in memory bounded whatever the peer sends, a string's first
// 64 KiB and a bit per open container (at most 1,048,576 deep) kept. For an
// answer the whole-body reader accepts, the same result, however the body is
// cut into pieces. Unlike the whole-body readers, a bulk answer is parsed
// even without "errors": true written out at the top in plain text, since
// nothing can be scanned ahead; its result still needs the flag set.
class BulkAnswerStream final : public http::BodySink {
 public:
  // documents: how many were sent; pushed-back positions past it are not
  // kept (the answer cannot be matched to the documents then).
  explicit BulkAnswerStream(size_t documents);
  ~BulkAnswerStream() override;
  BulkAnswerStream(const BulkAnswerStream&) = delete;
  BulkAnswerStream& operator=(const BulkAnswerStream&) = delete;
  void Reset() override;
  void Feed(std::string_view piece) override;
  // As ReadBulkItems on the whole body fed since the last Reset.
  [[nodiscard]] std::optional<BulkItems> Finish();

 private:
  struct State;
  size_t documents_;
  std::unique_ptr<State> state_;
};

class ClusterInfoStream final : public http::BodySink {
 public:
  ClusterInfoStream();
  ~ClusterInfoStream() override;
  ClusterInfoStream(const ClusterInfoStream&) = delete;
  ClusterInfoStream& operator=(const ClusterInfoStream&) = delete;
  void Reset() override;
  void Feed(std::string_view piece) override;
  // As ReadClusterInfo on the whole body fed since the last Reset (its
  // error texts are this reader's own).
  [[nodiscard]] Result<ClusterInfo> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zavel::output
