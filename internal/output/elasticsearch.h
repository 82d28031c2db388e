#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/common/clock.h"
#include "internal/logger/logger.h"
#include "internal/output/output.h"

namespace zavel::config {
struct ElasticsearchConfig;
}
namespace zavel::http {
class RestClient;
}

namespace zavel::output {

// How long one pass may take and how many attempts after the first it
// makes. The configuration file has no keys for them: the agent always runs
// on the defaults, 10 seconds and 3.
struct ElasticsearchLimits {
  int64_t timeoutSeconds = 0;  // 0: the default
  int64_t maxRetries = 0;      // 0: the default
};

// Indexes every document of a snapshot with one bulk request into a daily
// index, retrying with doubling pauses under one time limit per pass.
class ElasticsearchOutput final : public Output {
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
  [[nodiscard]] Status Send(const collector::Metrics& metrics) override;

 private:
  std::unique_ptr<http::RestClient> client_;
  std::string index_;
  ElasticsearchLimits limits_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Clock> clock_;
  std::string body_;  // reused from pass to pass
};

// The Elasticsearch output from output.elasticsearch, with its own
// "elasticsearch-output" logger; a failure is logged and returned.
[[nodiscard]] Result<std::unique_ptr<Output>> NewElasticsearchOutput(const config::Config& cfg,
                                                                     const Dependencies& deps);

namespace detail {
// The start-up check, which building the output and the configuration test
// share: the client made from the settings (limits after their defaults)
// and GET /, whose answer must be a JSON object whatever its status. Every
// failure is logged on log first.
struct ClusterCheck {
  std::unique_ptr<http::RestClient> client;
  ElasticsearchLimits limits;
  long status = 0;  // of the answer to GET /
  // As the cluster wrote them: not yet fit for a log line.
  std::optional<std::string> version;
  std::optional<std::string> clusterName;
};
[[nodiscard]] Result<ClusterCheck> CheckCluster(const config::ElasticsearchConfig& cfg,
                                                const std::shared_ptr<logger::Logger>& log,
                                                const std::shared_ptr<Clock>& clock, ElasticsearchLimits limits = {});

// The output after checking that the cluster answers, with the logger and
// the clock given. Every failure is logged on log first.
[[nodiscard]] Result<std::unique_ptr<ElasticsearchOutput>> NewElasticsearchOutput(
    const config::ElasticsearchConfig& cfg, std::shared_ptr<logger::Logger> log, std::shared_ptr<Clock> clock,
    ElasticsearchLimits limits = {});
}  // namespace detail

}  // namespace zavel::output
