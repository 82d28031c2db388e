#include "internal/output/check.h"

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/http/client.h"
#include "internal/http/excerpt.h"
#include "internal/logger/logger.h"
#include "internal/net/net.h"
#include "internal/output/elasticsearch/cluster.h"
#include "internal/output/elasticsearch/output.h"
#include "internal/output/logstash.h"
#include "internal/syslog/syslog.h"

namespace zavel::output {

namespace {

std::shared_ptr<Clock> clockOf(const Dependencies& deps) { return deps.clock ? deps.clock : SystemClock(); }

Result<std::string> checkElasticsearch(const config::Config& cfg, const Dependencies& deps) {
  auto log = deps.newLogger("elasticsearch-output", "debug", true);
  if (!log) return Fail(log.error().wrap("failed to initialize logger"));
  auto checked = CheckCluster(cfg.Output.Elasticsearch, *log, clockOf(deps));
  if (!checked) return Fail(checked.error());
  // The output would be built on a refusal too, but no pass could succeed.
  if (checked->status < 200 || checked->status >= 300) {
    return Fail(fmt::format("GET / answered {}", StatusLine(checked->status)), ErrorCode::Refused);
  }
  std::string found = "the cluster answered";
  if (const auto& version = checked->version) found += ", version " + http::Excerpt(*version, kClusterTextBytes);
  if (const auto& name = checked->clusterName) found += ", cluster " + http::Excerpt(*name, kClusterTextBytes);
  return found;
}

// The sockets in the order the channel tries them, each on its own, so that
// the one found can be named.
Result<std::string> checkSyslog(const config::Config& cfg, const Dependencies& deps) {
  for (const syslog::SocketAddress& addr : deps.syslogSockets) {
    if (auto w = syslog::Writer::New(cfg.Log.MetricsTag, {addr})) {
      (void)(*w)->Close();
      return fmt::format("{} ({})", addr.path, addr.type == syslog::SocketType::Stream ? "stream" : "datagram");
    }
  }
  return Fail("failed to connect to syslog: Unix syslog delivery error", ErrorCode::NotFound);
}

Result<std::string> checkLogstash(const config::Config& cfg, const Dependencies& deps) {
  const auto& ls = cfg.Output.Logstash;
  auto log = deps.newLogger("logstash-output", cfg.Log.Level, cfg.Log.ToConsole);
  if (!log) return Fail(log.error().wrap("failed to initialize logger"));
  const std::shared_ptr<Clock> clock = clockOf(deps);
  auto o = NewLogstashOutput(*log, ls, clock, net::NewDialer(clock));
  const Status st = o->StartupStatus();
  (void)o->Close();
  if (!st) return Fail(st.error().wrap("failed to connect to Logstash"));
  // Any protocol but "udp" is TCP.
  if (ls.Protocol == "udp") return std::string("udp socket ready (nothing is sent over UDP, so no listener is seen)");
  if (!ls.EnableTLS) return std::string("connected over tcp");
  return std::string(ls.SkipVerify ? "connected over tcp+tls, server certificate not verified (skip_verify)"
                                   : "connected over tcp+tls, server certificate verified");
}

}  // namespace

std::vector<OutputCheck> CheckOutputs(const config::Config& cfg, const Dependencies& deps) {
  struct Row {
    const char* name;
    bool enabled;
    Result<std::string> (*check)(const config::Config&, const Dependencies&);
  };
  const auto& o = cfg.Output;
  const Row rows[] = {
      {"stdout", o.Stdout.Enabled, [](const config::Config&, const Dependencies&) { return Result<std::string>(); }},
      {"elasticsearch", o.Elasticsearch.Enabled, checkElasticsearch},
      {"syslog", o.Syslog.Enabled, checkSyslog},
      {"logstash", o.Logstash.Enabled, checkLogstash},
  };
  std::vector<OutputCheck> out;
  for (const Row& r : rows) {
    if (r.enabled) out.push_back(OutputCheck{r.name, r.check(cfg, deps)});
  }
  return out;
}

}  // namespace zavel::output
