#include "internal/output/elasticsearch/cluster.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/http/client.h"
#include "internal/http/excerpt.h"
#include "internal/http/status.h"
#include "internal/output/elasticsearch/answer.h"

namespace zavel::output {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 10;
constexpr int64_t kDefaultMaxRetries = 3;

}  // namespace

std::string StatusLine(long status) {
  const std::string_view reason = http::StatusText(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

Result<ClusterCheck> CheckCluster(const config::ElasticsearchConfig& cfg, const std::shared_ptr<logger::Logger>& log,
                                  const std::shared_ptr<Clock>& clock, ElasticsearchLimits limits, bool keepUnreachable,
                                  int stopFd) {
  if (limits.timeoutSeconds == 0) {
    log->Debug("Using default timeout: {} seconds", kDefaultTimeoutSeconds);
    limits.timeoutSeconds = kDefaultTimeoutSeconds;
  }
  if (limits.maxRetries == 0) {
    log->Debug("Using default max retries: {}", kDefaultMaxRetries);
    limits.maxRetries = kDefaultMaxRetries;
  }
  log->Debug("Initializing Elasticsearch client:");
  log->Debug("  - URL{}: {}", cfg.URLs.empty() ? "" : "s", MaskURLPasswords(cfg.URL, cfg.URLs));
  log->Debug("  - Index: {}", cfg.Index);
  log->Debug("  - Timeout: {} seconds", limits.timeoutSeconds);
  log->Debug("  - Max Retries: {}", limits.maxRetries);
  log->Debug("  - SSL Verification: {}", FormatBool(!cfg.SkipVerify));

  http::RestClientOptions opts;
  opts.url = cfg.URL;
  opts.urls = cfg.URLs;
  opts.username = cfg.Username;
  opts.password = cfg.Password;
  opts.skipVerify = cfg.SkipVerify;
  opts.responseHeaderTimeoutSeconds = limits.timeoutSeconds;
  opts.maxTries = limits.maxRetries;
  auto client = http::RestClient::New(opts, clock);
  if (!client) {
    log->Error("Failed to create Elasticsearch client: {}", client.error().message());
    return Fail(client.error().wrap("failed to create Elasticsearch client"));
  }

  // The output's own Cancel replaces the stop once it is built.
  (*client)->SetCancelFd(stopFd);

  // The same limit as a pass, from the connection attempt to the answer's
  // last byte, for each node. With several nodes one that answers is
  // enough; one that answers 2xx is preferred and serves the first pass.
  auto& nodes = **client;
  // Each node's answer is read as it arrives: whatever a node sends, the
  // agent keeps only what the check reads from it.
  std::vector<std::unique_ptr<ClusterInfoStream>> readers(nodes.NodeCount());
  nodes.SetErrorBodyKeep(2 * http::kExcerptBytes);
  size_t probed = 0;
  auto info = nodes.Probe(
      "GET", "/", std::chrono::seconds(limits.timeoutSeconds),
      [&](size_t node, const Result<http::Answer>& answer) {
        if (nodes.NodeCount() < 2) return;
        if (!answer && answer.error().Is(ErrorCode::Cancelled)) return;
        if (!answer) {
          log->Warn("Elasticsearch node {} is unreachable: {}", nodes.NodeAddress(node), answer.error().message());
        } else if (answer->status >= 300) {
          log->Warn("Elasticsearch node {} answered {} at start: {}", nodes.NodeAddress(node),
                    StatusLine(answer->status), http::Excerpt(answer->body, http::kExcerptBytes, answer->bodyBytes));
        }
      },
      [&](size_t node) {
        readers[node] = std::make_unique<ClusterInfoStream>();
        return readers[node].get();
      },
      &probed);
  if (!info && info.error().Is(ErrorCode::Cancelled)) return Fail(info.error());
  if (!info) {
    log->Error("Failed to connect to Elasticsearch: {}", info.error().message());
    if (!keepUnreachable) return Fail(info.error().wrap("failed to connect to Elasticsearch"));
    // Documents wait in the queue until the cluster answers.
    log->Warn("Building the Elasticsearch output anyway: its passes are queued until the cluster answers");
    return ClusterCheck{std::move(*client), limits, 0, std::nullopt, std::nullopt};
  }
  // A refusal (wrong credentials, for one) is not a connection: say so. The
  // output is built all the same when the body is a JSON object, and its
  // passes report the refusal again.
  const bool accepted = info->status >= 200 && info->status < 300;
  if (!accepted) {
    log->Error("Elasticsearch answered {} at start: {}", StatusLine(info->status),
               http::Excerpt(info->body, http::kExcerptBytes, info->bodyBytes));
  }

  // The check reads the body whatever the status: a cluster that refuses
  // the credentials still answers with a JSON object.
  auto cluster = readers[probed]->Finish();
  if (!cluster) {
    const std::string text = http::Excerpt(cluster.error().message());
    log->Error("Failed to parse Elasticsearch info: {}", text);
    return Fail("failed to parse Elasticsearch info: " + text, ErrorCode::InvalidInput);
  }
  if (accepted) {
    // The cluster's own words go into log lines: escaped, and cut short.
    log->Info("Successfully connected to Elasticsearch:");
    if (const auto& version = cluster->version)
      log->Info("  - Version: {}", http::Excerpt(*version, kClusterTextBytes));
    if (const auto& name = cluster->clusterName)
      log->Info("  - Cluster Name: {}", http::Excerpt(*name, kClusterTextBytes));
  }
  return ClusterCheck{std::move(*client), limits, info->status, std::move(cluster->version),
                      std::move(cluster->clusterName)};
}

}  // namespace zavel::output
