#pragma once

// The Elasticsearch output: a pass as one bulk request, its attempts, the
// delivery queue's hooks, and the factories.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/logger/logger.h"
#include "internal/output/elasticsearch/cluster.h"
#include "internal/output/output.h"
#include "internal/output/queued.h"

namespace zavel::config {
struct ElasticsearchConfig;
}
namespace zavel::http {
class RestClient;
}

namespace zavel::output {

// Indexes every document of a snapshot with one bulk request into a daily
// index, retrying with doubling pauses under one time limit per pass.
class ElasticsearchOutput final : public Output, public QueuedOutput {
 public:
  // limits as they apply, without zeros.
  ElasticsearchOutput(std::unique_ptr<http::RestClient> client, std::string index, ElasticsearchLimits limits,
                      std::shared_ptr<logger::Logger> log, std::shared_ptr<Clock> clock);
  ~ElasticsearchOutput() override;

  // Nothing to release: the client's connections stay open until exit.
  [[nodiscard]] Status Close() override { return {}; }

  // One bulk request for the whole snapshot. No error: the cluster took the
  // pass, or part of it (documents it rejected are logged, never resent: a
  // resend would index the accepted ones twice). An error: nothing of the
  // pass was indexed, and its documents are dropped; the next pass sends
  // only its own. Within the pass, under one time limit, a refused or
  // dropped connection and the answers 429, 502, 503 and 504 are tried again
  // (the client's quick tries, then further attempts after pauses of 1, 2,
  // 4 s ...); a time-out, any other answer of 300 or more, an answer too
  // large to read, and a pass whose every document was rejected are never
  // tried again.
  //
  // With a queue (UseQueue), what the pass did not deliver is queued: the
  // whole body when the request failed, and inside a 2xx answer the
  // documents the cluster pushed back (429, 5xx), which are first sent again,
  // alone, within the same attempts and time limit. Documents rejected for
  // other reasons (a mapping conflict) are logged and never resent.
  [[nodiscard]] Status Send(const collector::Metrics& metrics) override;

  // Bytes the request buffers hold between passes (for memory checks).
  [[nodiscard]] size_t BufferBytes() const { return body_.capacity() + resend_.capacity(); }

  [[nodiscard]] std::string_view QueueName() const override { return "elasticsearch"; }
  void UseQueue(std::unique_ptr<queue::Queue> q) override;
  // One bulk request per batch of the oldest documents, each into the daily
  // index of its own time stamp; no further attempt within the call. A
  // document pushed back stays queued, one rejected for another reason
  // leaves the queue (logged as in a pass).
  void ReplayQueue(Clock::TimePoint deadline) override;
  [[nodiscard]] std::optional<QueueFigures> Figures() const override;

 private:
  // Where one document of the pass stands in body_, and its time stamp.
  struct DocSpan {
    size_t begin;
    size_t end;  // the line feed
    int64_t stampSeconds;
  };

  [[nodiscard]] Status sendQueued(const collector::Metrics& metrics);
  // The documents of the pass at these positions into the queue.
  void queuePending(const std::vector<size_t>& pending);

  std::unique_ptr<http::RestClient> client_;
  std::string index_;
  ElasticsearchLimits limits_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Clock> clock_;
  std::string body_;  // reused from pass to pass
  std::unique_ptr<queue::Queue> queue_;
  std::vector<DocSpan> spans_;  // with a queue: body_'s documents
  std::string resend_;          // with a queue: the documents sent again
};

// The Elasticsearch output from output.elasticsearch, with its own
// "elasticsearch-output" logger; a failure is logged and returned.
[[nodiscard]] Result<std::unique_ptr<Output>> NewElasticsearchOutput(const config::Config& cfg,
                                                                     const Dependencies& deps);

// The output after checking that the cluster answers, with the logger and
// the clock given. Every failure is logged on log first.
//
// With buildUnreachable (the queue is on), a cluster that cannot be reached
// at start does not keep the output from being built: its passes are
// queued until the cluster answers.
[[nodiscard]] Result<std::unique_ptr<ElasticsearchOutput>> NewElasticsearchOutput(
    const config::ElasticsearchConfig& cfg, std::shared_ptr<logger::Logger> log, std::shared_ptr<Clock> clock,
    ElasticsearchLimits limits = {}, bool buildUnreachable = false);
}  // namespace zavel::output
