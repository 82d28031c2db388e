#include "internal/agent/startup_log.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/agent/version.h"
#include "internal/collector/collector.h"
#include "internal/common/escape.h"
#include "internal/common/format.h"
#include "internal/hoststat/self.h"
#include "internal/output/output.h"

namespace zavel::agent {

namespace {

constexpr const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += ", ";
    s += parts[i];
  }
  return s;
}

}  // namespace

std::string VersionText() {
  return fmt::format("zavel-monitor {} (commit {}, {} build)", kVersion, kCommit, kBuildType);
}

void LogVersion(logger::Logger& log) { log.Info("Version: {} (commit {}, {} build)", kVersion, kCommit, kBuildType); }

void LogStartupSummary(logger::Logger& log, const config::Config& cfg, int cpus) {
  log.Info("System: OS={} ARCH={} CPUs={}", "linux", buildArch(), cpus);

  std::vector<std::string> collectors;
  for (const collector::Registration& row : collector::Registry()) {
    if (row.enabled(cfg)) collectors.emplace_back(row.name);
  }
  log.Info("Enabled collectors: {}", join(collectors));

  std::vector<std::string> outputs;
  for (const output::OutputRow& row : output::OutputRows()) {
    if (row.enabled(cfg)) outputs.push_back(row.summary(cfg));
  }
  log.Info("Enabled outputs: {}", join(outputs));

  if (cfg.Process.Enabled) {
    if (cfg.Process.CollectAll) {
      log.Info("Collecting all processes");
    } else {
      log.Info("Process monitoring: collect_all={} patterns={}", FormatBool(false), cfg.Process.NameRegexes.size());
      for (const auto& p : cfg.Process.NameRegexes) log.Debug("Process pattern: {}", p);
    }
  }
  if (cfg.Disk.Enabled) {
    log.Info("Disk monitoring: collect_all={} devices={} mountpoints={}", FormatBool(cfg.Disk.CollectAll),
             FormatList(cfg.Disk.Devices), FormatList(cfg.Disk.Mountpoints));
  }
}

void LogConfigurationWarnings(logger::Logger& log, const config::Config& cfg) {
  // Unknown keys are ignored, so a misspelt one ("enable", "memroy") would
  // otherwise turn a collector or an output off without a word.
  if (!cfg.UnknownKeys.empty()) {
    constexpr size_t kMaxKeyBytes = 128;  // keys are the file's text: keep the line short
    std::vector<std::string> keys;
    keys.reserve(cfg.UnknownKeys.size());
    for (const auto& k : cfg.UnknownKeys) {
      keys.push_back(k.size() > kMaxKeyBytes ? k.substr(0, kMaxKeyBytes) + "..." : k);
    }
    if (cfg.UnknownKeysNotListed > 0) {
      log.Warn("Unknown configuration keys ignored: {} and {} more", FormatList(keys), cfg.UnknownKeysNotListed);
    } else {
      log.Warn("Unknown configuration keys ignored: {}", FormatList(keys));
    }
  }
  // Only "udp", exactly, selects UDP; any other word dials TCP. "UDP" or a
  // typo would otherwise send over the other transport without a word.
  if (const auto& ls = cfg.Output.Logstash;
      ls.Enabled && !ls.Protocol.empty() && ls.Protocol != "tcp" && ls.Protocol != "udp") {
    std::string shown;
    AppendPrintable(shown, ls.Protocol.substr(0, 64), true);
    log.Warn(
        "Logstash protocol \"{}\" is neither \"tcp\" nor \"udp\": the output connects over TCP (only \"udp\", in "
        "lower case, selects UDP)",
        shown);
  }
  bool anyCollector = false;
  for (const collector::Registration& row : collector::Registry()) anyCollector = anyCollector || row.enabled(cfg);
  if (!anyCollector) log.Warn("No collector is enabled: the agent will send no metrics");
}

bool HoldsSecrets(const config::Config& cfg) {
  const auto& es = cfg.Output.Elasticsearch;
  if (!es.Username.empty() || !es.Password.empty() || !cfg.Output.Logstash.KeyFile.empty()) return true;
  // User information in an address: "scheme://user:password@host".
  auto hasUserInfo = [](const std::string& url) {
    const size_t start = url.find("://");
    const size_t from = start == std::string::npos ? 0 : start + 3;
    const size_t end = url.find_first_of("/?#", from);
    return url.substr(from, end == std::string::npos ? std::string::npos : end - from).find('@') != std::string::npos;
  };
  if (hasUserInfo(es.URL)) return true;
  for (const auto& u : es.URLs) {
    if (hasUserInfo(u)) return true;
  }
  return false;
}

void LogSecretFileWarnings(logger::Logger& log, const config::Config& cfg, const std::string& configPath) {
  // A file with nothing secret in it (a demo, a stdout-only set-up) may be
  // read by anyone: warning about it would teach operators to ignore the
  // line.
  if (HoldsSecrets(cfg) && hoststat::ReadableByOthers(configPath)) {
    log.Warn("Configuration file {} is readable by other users; it may hold passwords: chmod 600 it", configPath);
  }
  const std::string& key = cfg.Output.Logstash.KeyFile;
  if (!key.empty() && hoststat::ReadableByOthers(key)) {
    log.Warn("Client key file {} is readable by other users: chmod 600 it", key);
  }
}

}  // namespace zavel::agent
