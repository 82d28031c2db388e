#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace zavel::config {

inline constexpr std::string_view kDefaultPath = "/etc/zavel-monitor/config.json";

// The longest interval a signed 64-bit count of nanoseconds can hold.
inline constexpr int64_t kMaxIntervalSeconds = INT64_MAX / 1'000'000'000;

// The largest configuration file Load reads.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// The longest Elasticsearch index base name: the daily name adds "-YYYYMMDD"
// and the cluster takes names of at most 255 bytes.
inline constexpr size_t kMaxIndexBytes = 255 - 9;

// How many unknown keys a loaded record lists.
inline constexpr size_t kMaxUnknownKeys = 100;

// Every section compares equal field by field: a reload keeps the
// collectors and the outputs whose sections did not change.
struct CollectionConfig {
  int64_t IntervalSeconds = 0;
  // The first pass waits one interval plus a random offset below this many
  // seconds (at most the interval), so that hosts started together do not
  // send in the same second. 0: no offset.
  int64_t JitterSeconds = 0;
  bool operator==(const CollectionConfig&) const = default;
};

struct CPUConfig {
  bool Enabled = false;
  bool operator==(const CPUConfig&) const = default;
};

struct MemoryConfig {
  bool Enabled = false;
  bool operator==(const MemoryConfig&) const = default;
};

struct DiskConfig {
  bool Enabled = false;
  std::vector<std::string> Devices;
  bool CollectAll = false;
  std::vector<std::string> Mountpoints;
  bool operator==(const DiskConfig&) const = default;
};

struct NetworkConfig {
  bool Enabled = false;
  std::vector<std::string> Interfaces;
  std::vector<std::string> ExcludeInterfaces;
  bool CollectAll = false;
  bool operator==(const NetworkConfig&) const = default;
};

struct ProcessConfig {
  bool Enabled = false;
  std::vector<std::string> NameRegexes;
  bool CollectAll = false;
  bool operator==(const ProcessConfig&) const = default;
};

struct SystemConfig {
  bool Enabled = false;
  bool operator==(const SystemConfig&) const = default;
};

struct StdoutConfig {
  bool Enabled = false;
  bool Pretty = false;
  bool operator==(const StdoutConfig&) const = default;
};

struct ElasticsearchConfig {
  bool Enabled = false;
  std::string URL;
  // The cluster's nodes; when it holds any, URL is not used.
  std::vector<std::string> URLs;
  std::string Index;
  std::string Username;
  std::string Password;
  bool SkipVerify = false;
  // "refresh": every bulk asks the cluster to make its documents searchable
  // before it answers (refresh=true). False leaves refreshing to the
  // cluster's own schedule, which spares a large cluster one refresh per
  // agent and interval. True unless the file says otherwise.
  bool Refresh = true;
  bool operator==(const ElasticsearchConfig&) const = default;
};

struct SyslogConfig {
  bool Enabled = false;
  bool operator==(const SyslogConfig&) const = default;
};

struct LogstashConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string Protocol;
  int64_t Timeout = 0;  // "timeout_seconds"
  bool EnableTLS = false;
  bool SkipVerify = false;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  bool RetryOnFailure = false;
  int64_t MaxRetries = 0;
  bool operator==(const LogstashConfig&) const = default;
};

// The opt-in scrape endpoint (output.prometheus): the last pass's snapshot
// and the agent's own figures, served over HTTP to a Prometheus scraper.
struct PrometheusConfig {
  bool Enabled = false;
  std::string Listen;  // "host:port"; kDefaultPrometheusListen when enabled and empty
  std::string Path;    // kDefaultPrometheusPath when enabled and empty
  // The process records as series (a label per pid): off unless asked.
  bool Processes = false;
  // TLS when both are set: PEM files, read at start.
  std::string CertFile;
  std::string KeyFile;
  // Basic auth when any is set: "user:bcrypt-hash" entries, as htpasswd -B
  // writes them.
  std::vector<std::string> BasicAuthUsers;
  int64_t MaxConnections = 0;  // kDefaultPrometheusConnections when enabled and 0
  int64_t TimeoutSeconds = 0;  // an idle connection's limit; 10 when enabled and 0
  bool operator==(const PrometheusConfig&) const = default;
};

inline constexpr std::string_view kDefaultPrometheusListen = "127.0.0.1:9464";
inline constexpr std::string_view kDefaultPrometheusPath = "/metrics";
inline constexpr int64_t kDefaultPrometheusConnections = 64;
inline constexpr int64_t kMaxPrometheusConnections = 1024;

struct OutputConfig {
  StdoutConfig Stdout;
  ElasticsearchConfig Elasticsearch;
  SyslogConfig Syslog;
  LogstashConfig Logstash;
  PrometheusConfig Prometheus;
  bool operator==(const OutputConfig&) const = default;
};

struct LogConfig {
  bool Enabled = false;
  std::string Level;
  std::string Tag;
  std::string MetricsTag;
  bool ToConsole = false;
  bool operator==(const LogConfig&) const = default;
};

// The agent's own figures as a collector of their own (off unless asked for).
struct AgentConfig {
  bool Enabled = false;
  bool operator==(const AgentConfig&) const = default;
};

// The opt-in on-disk queue of documents the Elasticsearch and Logstash
// outputs could not deliver (top-level "queue").
struct QueueConfig {
  bool Enabled = false;
  std::string Directory;     // "directory"; kDefaultQueueDirectory when enabled and empty
  int64_t MaxMegabytes = 0;  // "max_megabytes"; kDefaultQueueMegabytes when enabled and 0
  bool operator==(const QueueConfig&) const = default;
};

inline constexpr std::string_view kDefaultQueueDirectory = "/var/lib/zavel-monitor/queue";
inline constexpr int64_t kDefaultQueueMegabytes = 256;
// 1 TiB per output: beyond any disk the queue is meant for.
inline constexpr int64_t kMaxQueueMegabytes = int64_t{1} << 20;

struct Config {
  CollectionConfig Collection;
  CPUConfig CPU;
  MemoryConfig Memory;
  DiskConfig Disk;
  NetworkConfig Network;
  ProcessConfig Process;
  SystemConfig System;
  OutputConfig Output;
  LogConfig Log;
  AgentConfig Agent;
  QueueConfig Queue;

  // The file's keys that match no field, each once, in file order, as the
  // dotted path of the keys as written ("cpu.enable", "memroy",
  // "output.logstash.hots"). Keys under an unknown key are not listed apart,
  // nor are keys inside a value that is not a section. A control character
  // in a key shows escaped (\n, \x01), so a path prints on one line.
  // Loading ignores these keys; they are here for the caller to warn about.
  std::vector<std::string> UnknownKeys;
  // Unknown keys found after UnknownKeys held kMaxUnknownKeys.
  size_t UnknownKeysNotListed = 0;
};

// Reads, decodes, defaults and checks the configuration file. Logs nothing:
// it runs before any logger exists. A file past kMaxFileBytes fails with
// ErrorCode::TooLarge, however much of it is a valid value.
[[nodiscard]] Result<Config> Load(const std::string& path);

// Decodes configuration text (the file's content), applies the defaults and
// checks the values that would otherwise fail later or corrupt what an output
// sends. Load is this plus the file read; fuzzing and tests call it directly.
[[nodiscard]] Result<Config> Parse(std::string_view text);

}  // namespace zavel::config
