/*
 * Turns the configuration into the agent's destinations and gives those that can keep undelivered
 * documents a queue on disk. One static table drives the building: InitOutputs walks its rows,
 * skips the disabled ones and calls each remaining factory, so table order becomes list order.
 * OpenQueues then takes that list, before the outputs start their workers, and hands an output
 * either an open queue or a function that opens one later. Dependencies carries the loggers, clock
 * and stop descriptor the factories share.
 */
#include "internal/output/output.h"

#include <fmt/format.h>
#include <poll.h>

#include "internal/common/console.h"
#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/elasticsearch/output.h"
#include "internal/output/logstash.h"
#include "internal/output/prometheus/output.h"
#include "internal/output/stdout.h"
#include "internal/output/syslog.h"
#include "internal/queue/queue.h"

namespace zavel::output {

namespace {

// Row order is behaviour, because outputs are built in it. The lambdas must stay without captures:
// only then do they convert to the plain function pointers of OutputRow.
constexpr OutputRow kOutputs[] = {
    {"stdout", false, [](const config::Config& c) { return c.Output.Stdout.Enabled; }, NewStdoutOutput,
     [](const config::Config&) { return std::string("stdout"); },
     [](const config::Config&, const Dependencies&) { return Result<std::string>(); }},
    {"elasticsearch", true, [](const config::Config& c) { return c.Output.Elasticsearch.Enabled; },
     NewElasticsearchOutput,
     [](const config::Config& c) {
       return "elasticsearch(" + MaskURLPasswords(c.Output.Elasticsearch.URL, c.Output.Elasticsearch.URLs) + ")";
     },
     CheckElasticsearch},
    {"syslog", false, [](const config::Config& c) { return c.Output.Syslog.Enabled; }, NewSyslogOutput,
     [](const config::Config& c) { return "syslog(" + c.Log.MetricsTag + ")"; }, CheckSyslog},
    {"logstash", true, [](const config::Config& c) { return c.Output.Logstash.Enabled; }, NewLogstashOutput,
     [](const config::Config& c) {
       return fmt::format("logstash({}:{})", c.Output.Logstash.Host, c.Output.Logstash.Port);
     },
     CheckLogstash},
    {"prometheus", false, [](const config::Config& c) { return c.Output.Prometheus.Enabled; }, NewPrometheusOutput,
     PrometheusSummary, CheckPrometheus},
};

}  // namespace

std::span<const OutputRow> OutputRows() { return kOutputs; }

namespace {

// The timeout of 0 makes poll look without waiting. A negative descriptor means no stop can come
// and skips the poll. Nothing is read from the descriptor, so later calls still see the stop.
bool stopping(int stopFd) {
  pollfd p{stopFd, POLLIN, 0};
  return stopFd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

std::unique_ptr<queue::Queue> Output::TakeQueue() { return nullptr; }

Dependencies DefaultDependencies() { return DependenciesFor(syslog::DefaultSockets()); }

Dependencies DependenciesFor(std::vector<syslog::SocketAddress> syslogSockets) {
  Dependencies d;
  d.syslogSockets = std::move(syslogSockets);
  // The sockets come from d because the parameter has been moved from by now; the capture is a
  // copy, so the function stays valid after d is gone.
  d.newLogger = [sockets = d.syslogSockets](std::string_view tag, std::string_view level, bool console) {
    return logger::Logger::New(tag, level, console, sockets);
  };
  d.clock = SystemClock();
  d.stopFd = StopFd();
  return d;
}

std::vector<std::unique_ptr<Output>> InitOutputs(const config::Config& cfg, Dependencies deps) {
  std::vector<std::unique_ptr<Output>> outputs;

  if (!deps.initLog) {
    // This logger always prints, whatever the "log" section says, so that the
    // output set's progress is visible at start.
    auto logOr = deps.newLogger("output-init", "debug", true);
    if (!logOr) {
      PrintLine("Warning: Failed to initialize logger for outputs: " + logOr.error().message());
      return outputs;
    }
    // deps is this call's own copy, so the logger set here reaches the factories but not the
    // caller's Dependencies.
    deps.initLog = *logOr;
  }
  auto& log = *deps.initLog;
  log.Info("Initializing metric outputs...");

  for (const OutputRow& row : kOutputs) {
    if (!row.enabled(cfg)) continue;
    // A stop during start-up: the agent ends at once, and no further output
    // is built (a dial or a check would only wait for nothing).
    if (stopping(deps.stopFd)) return outputs;
    // The factory has logged why it failed.
    if (auto o = row.factory(cfg, deps)) outputs.push_back(std::move(*o));
  }
  // Catches a stop that came while the last factory ran, which the check inside the loop cannot
  // see.
  if (stopping(deps.stopFd)) return outputs;

  if (outputs.empty()) {
    log.Warn("No outputs were initialized!");
  } else {
    log.Info("Successfully initialized {} output(s)", outputs.size());
  }
  return outputs;
}

Status OpenQueues(std::span<const std::unique_ptr<Output>> outputs, const config::QueueConfig& cfg,
                  logger::Logger& log) {
  // Empty until the first output that can queue, so a set without one never touches the directory;
  // later outputs reuse the result.
  std::optional<Status> prepared;
  for (const auto& o : outputs) {
    if (!o || !o->CanQueue()) continue;
    if (!prepared) {
      prepared = queue::PrepareDirectory(cfg.Directory);
      if (auto exposed = *prepared ? queue::DirectoryExposure(cfg.Directory) : std::nullopt) log.Warn("{}", *exposed);
    }
    const std::string path = fmt::format("{}/{}.db", cfg.Directory, o->Name());
    // Widened before the shift so that the product is computed in 64 bits: a limit of 100 gives
    // 104857600 bytes.
    const uint64_t maxBytes = static_cast<uint64_t>(cfg.MaxMegabytes) << 20;
    // May run long after this call returns, so it owns copies of the directory, path and bound. It
    // prepares the directory again, since that may be the very step that failed.
    auto open = [dir = cfg.Directory, path, maxBytes]() -> Result<std::unique_ptr<queue::Queue>> {
      if (auto st = queue::PrepareDirectory(dir); !st) return Fail(st.error());
      return queue::Queue::Open(path, maxBytes);
    };
    auto opened = *prepared ? queue::Queue::Open(path, maxBytes) : Fail(prepared->error());
    if (opened) {
      o->UseQueue(std::move(*opened));
      continue;
    }
    if (opened.error().Is(ErrorCode::Unavailable)) return Fail(opened.error());
    log.Error("Failed to open the delivery queue: {}; {} runs without it and tries again each pass",
              opened.error().message(), o->Name());
    o->UseQueueLater(std::move(open), opened.error());
  }
  return {};
}

}  // namespace zavel::output
