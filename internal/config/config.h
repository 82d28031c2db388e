#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace zavel::config {

inline constexpr std::string_view kDefaultPath = "/etc/zavel-monitor/config.json";

// The longest interval a signed 64-bit count of nanoseconds can hold.
inline constexpr int64_t kMaxIntervalSeconds = INT64_MAX / 1'000'000'000;

struct CollectionConfig {
  int64_t IntervalSeconds = 0;
};

struct CPUConfig {
  bool Enabled = false;
};

struct MemoryConfig {
  bool Enabled = false;
};

struct DiskConfig {
  bool Enabled = false;
  std::vector<std::string> Devices;
  bool CollectAll = false;
  std::vector<std::string> Mountpoints;
};

struct NetworkConfig {
  bool Enabled = false;
  std::vector<std::string> Interfaces;
  std::vector<std::string> ExcludeInterfaces;
  bool CollectAll = false;
};

struct ProcessConfig {
  bool Enabled = false;
  std::vector<std::string> NameRegexes;
  bool CollectAll = false;
};

struct SystemConfig {
  bool Enabled = false;
};

struct StdoutConfig {
  bool Enabled = false;
  bool Pretty = false;
};

struct ElasticsearchConfig {
  bool Enabled = false;
  std::string URL;
  std::string Index;
  std::string Username;
  std::string Password;
  bool SkipVerify = false;
};

struct SyslogConfig {
  bool Enabled = false;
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
};

struct OutputConfig {
  StdoutConfig Stdout;
  ElasticsearchConfig Elasticsearch;
  SyslogConfig Syslog;
  LogstashConfig Logstash;
};

struct LogConfig {
  bool Enabled = false;
  std::string Level;
  std::string Tag;
  std::string MetricsTag;
  bool ToConsole = false;
};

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
};

// Reads, decodes and defaults the configuration file. Logs nothing: it runs
// before any logger exists.
[[nodiscard]] Result<Config> Load(const std::string& path);

// Decodes configuration text (the file's content) and applies the defaults.
// Load is this plus the file read; fuzzing and tests call it directly.
[[nodiscard]] Result<Config> Parse(std::string_view text);

}  // namespace zavel::config
