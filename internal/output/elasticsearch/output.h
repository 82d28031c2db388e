#pragma once

// The Elasticsearch output: a delivery as one bulk request, its attempts
// and statuses, and the factories.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/logger/logger.h"
#include "internal/output/delivery.h"
#include "internal/output/elasticsearch/cluster.h"
#include "internal/output/output.h"

namespace zavel::config {
struct ElasticsearchConfig;
}
namespace zavel::http {
class RestClient;
}

namespace zavel::output {

// Indexes documents with one bulk request per delivery into daily indices,
// retrying with doubling pauses under one time limit per live pass. Runs on
// its output's worker only (the delivery layer), one call at a time.
class ElasticsearchOutput final : public Deliverer {
 public:
  // limits as they apply, without zeros.
  ElasticsearchOutput(std::unique_ptr<http::RestClient> client, std::string index, ElasticsearchLimits limits,
                      std::shared_ptr<logger::Logger> log, std::shared_ptr<Clock> clock);
  ~ElasticsearchOutput() override;

  [[nodiscard]] std::string_view Display() const override { return "Elasticsearch"; }
  // Nothing to release: the client's connections stay open until exit.
  [[nodiscard]] Status Close() override { return {}; }
  // The time limit of one pass.
  [[nodiscard]] Clock::Duration PassLimit() const override { return std::chrono::seconds(limits_.timeoutSeconds); }

  // A live pass: one bulk request for all its documents, into the daily
  // index of the pass's instant. No error: the cluster took the pass, or
  // part of it (documents it rejected are logged, never resent: a resend
  // would index the accepted ones twice). An error: nothing of the pass was
  // indexed. Within the pass, under one time limit, a refused or dropped
  // connection and the answers 429, 502, 503 and 504 are tried again (the
  // client's quick tries, then further attempts after pauses of 1, 2, 4 s
  // ...); a time-out, any other answer of 300 or more, an answer too large
  // to read, and a pass whose every document was rejected are never tried
  // again.
  //
  // Undelivered: the whole pass when the request failed, and, with
  // resendPushedBack (a queue), the documents the cluster pushed back
  // (429, 5xx) inside a 2xx answer, which are first sent again, alone,
  // within the same attempts and time limit.
  //
  // A replay: one request, each document into the index of its own time
  // stamp, no further attempt. Undelivered: everything when the request
  // failed, the pushed-back documents otherwise.
  [[nodiscard]] Delivery Deliver(const DeliveryRequest& request) override;

  // Requests and pauses end once this descriptor is readable.
  void SetCancelFd(int fd);

  // Bytes the request buffers hold between passes (for memory checks).
  [[nodiscard]] size_t BufferBytes() const { return body_.capacity() + resend_.capacity(); }

 private:
  // The bulk lines of the documents (those at the positions only, when
  // given), each into the index of passSeconds or of its own stamp.
  void appendBody(std::string& body, std::span<const EncodedDoc> docs, const std::vector<size_t>* only,
                  std::optional<int64_t> passSeconds);
  [[nodiscard]] Delivery replay(std::span<const EncodedDoc> docs);

  std::unique_ptr<http::RestClient> client_;
  std::string index_;
  ElasticsearchLimits limits_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Clock> clock_;
  std::string body_;    // reused from pass to pass
  std::string resend_;  // the documents sent again
  int cancelFd_ = -1;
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
// queued until the cluster answers. The start-up check gives up (Cancelled)
// once stopFd (-1: none) turns readable.
[[nodiscard]] Result<std::unique_ptr<ElasticsearchOutput>> NewElasticsearchOutput(
    const config::ElasticsearchConfig& cfg, std::shared_ptr<logger::Logger> log, std::shared_ptr<Clock> clock,
    ElasticsearchLimits limits = {}, bool buildUnreachable = false, int stopFd = -1);
// The configuration test's check: GET / as the start-up check asks it; a
// failure unless the cluster answered 2xx.
[[nodiscard]] Result<std::string> CheckElasticsearch(const config::Config& cfg, const Dependencies& deps);

}  // namespace zavel::output
