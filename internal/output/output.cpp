#include "internal/output/output.h"

#include <unistd.h>

#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/elasticsearch.h"
#include "internal/output/logstash.h"
#include "internal/output/stdout.h"
#include "internal/output/syslog.h"

namespace zavel::output {

namespace {

void printLine(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

std::vector<std::unique_ptr<Output>> InitOutputs(const config::Config& cfg) {
  std::vector<std::unique_ptr<Output>> outputs;

  // This logger always prints, whatever the "log" section says, so that the
  // output set's progress is visible at start.
  auto logOr = logger::Logger::New("output-init", "debug", true);
  if (!logOr) {
    printLine("Warning: Failed to initialize logger for outputs: " + logOr.error().message());
    return outputs;
  }
  auto log = *logOr;
  log->Info("Initializing metric outputs...");

  const auto& out = cfg.Output;
  if (out.Stdout.Enabled) {
    log->Debug("Configuring stdout output (pretty={})", FormatBool(out.Stdout.Pretty));
    outputs.push_back(std::make_unique<StdoutOutput>(out.Stdout.Pretty));
  }

  if (out.Elasticsearch.Enabled) {
    const auto& es = out.Elasticsearch;
    log->Debug("Configuring Elasticsearch output:");
    log->Debug("  - URL: {}", MaskURLPassword(es.URL));
    log->Debug("  - Index: {}", es.Index);
    log->Debug("  - Username: {}", es.Username);
    log->Debug("  - SSL Verify: {}", FormatBool(!es.SkipVerify));
    ElasticsearchConfig ec;
    ec.URL = es.URL;
    ec.Index = es.Index;
    ec.Username = es.Username;
    ec.Password = es.Password;
    ec.SkipVerify = es.SkipVerify;
    ec.TimeoutSeconds = 0;
    ec.MaxRetries = 0;
    if (auto o = NewElasticsearchOutput(ec)) {
      outputs.push_back(std::move(o));
      log->Info("Successfully initialized Elasticsearch output");
    } else {
      log->Error("Failed to initialize Elasticsearch output");
    }
  }

  if (out.Syslog.Enabled) {
    log->Debug("Configuring syslog output:");
    log->Debug("  - Metrics Tag: {}", cfg.Log.MetricsTag);
    auto o = NewSyslogOutput(cfg.Log.MetricsTag);
    if (!o) {
      log->Error("Failed to initialize syslog output: {}", o.error().message());
    } else {
      outputs.push_back(std::move(*o));
      log->Info("Successfully initialized syslog output");
    }
  }

  if (out.Logstash.Enabled) {
    const auto& ls = out.Logstash;
    log->Debug("Configuring Logstash output:");
    log->Debug("  - Host: {}", ls.Host);
    log->Debug("  - Port: {}", ls.Port);
    log->Debug("  - Protocol: {}", ls.Protocol);
    log->Debug("  - Timeout: {} seconds", ls.Timeout);
    log->Debug("  - TLS Enabled: {}", FormatBool(ls.EnableTLS));
    if (ls.EnableTLS) log->Debug("  - Client Certificate Auth: {}", ls.CertFile);
    auto lsLog = logger::Logger::New("logstash-output", cfg.Log.Level, cfg.Log.ToConsole);
    if (!lsLog) {
      log->Error("Failed to create logger for Logstash output: {}", lsLog.error().message());
    } else if (auto o = NewLogstashOutput(*lsLog, ls)) {
      outputs.push_back(std::move(o));
      log->Info("Successfully initialized Logstash output");
    }
  }

  if (outputs.empty()) {
    log->Warn("No outputs were initialized!");
  } else {
    log->Info("Successfully initialized {} output(s)", outputs.size());
  }
  return outputs;
}

}  // namespace zavel::output
