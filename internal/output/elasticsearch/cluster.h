#pragma once

// The start-up check of the cluster, which building the output and the
// configuration test (-test) share.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/logger/logger.h"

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
  bool refresh = true;         // bulks ask for refresh=true
};

// The cluster's own words (its version and name) go into lines escaped and
// cut to this many bytes.
inline constexpr size_t kClusterTextBytes = 256;

// A status as the start-up lines write it: "401 Unauthorized", or the
// number alone when it has no reason phrase.
[[nodiscard]] std::string StatusLine(long status);

// What the start-up check found: the client made from the settings (limits
// after their defaults) and GET /'s answer.
struct ClusterCheck {
  std::unique_ptr<http::RestClient> client;
  ElasticsearchLimits limits;
  long status = 0;  // of the answer to GET /
  // As the cluster wrote them: not yet fit for a log line.
  std::optional<std::string> version;
  std::optional<std::string> clusterName;
};

// Makes the client and sends GET / to each node, whose answer must be a
// JSON object whatever its status; the node that answered best serves the
// first pass. Every failure is logged on log first. With keepUnreachable, a
// cluster that no node of answers still gives the client (status 0, no
// cluster texts). Once stopFd (-1: none) turns readable the check gives up
// at once, failing with Cancelled and logging nothing more: the agent is
// stopping, and the cluster is none the worse.
[[nodiscard]] Result<ClusterCheck> CheckCluster(const config::ElasticsearchConfig& cfg,
                                                const std::shared_ptr<logger::Logger>& log,
                                                const std::shared_ptr<Clock>& clock, ElasticsearchLimits limits = {},
                                                bool keepUnreachable = false, int stopFd = -1);

}  // namespace zavel::output
