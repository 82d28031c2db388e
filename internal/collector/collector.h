#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/sorted_map.h"
#include "internal/common/timestamp.h"

namespace zavel::config {
struct Config;
}
namespace zavel::logger {
class Logger;
}
namespace zavel::hoststat {
class Source;
}

namespace zavel::collector {

// A value in a metric's fields, in the width the documents print it with.
using FieldValue = std::variant<int32_t, int64_t, uint64_t, float, double, bool, std::string>;

using LabelMap = SortedMap<std::string>;
using FieldMap = SortedMap<FieldValue>;

// One measured value. Labels and Fields may be absent (written as null) or
// present and empty (written as {}).
struct Metric {
  std::string Name;
  double Value = 0;
  zavel::Timestamp Timestamp;
  std::optional<LabelMap> Labels;
  std::optional<FieldMap> Fields;
};

// One process's record; its label "name" is its key in the snapshot.
struct ProcessMetric {
  std::string Name;
  zavel::Timestamp Timestamp;
  std::optional<LabelMap> Labels;
  std::optional<FieldMap> Fields;
};

// One collection snapshot.
struct Metrics {
  std::string Hostname;
  zavel::Timestamp Timestamp;
  std::vector<Metric> CPU;
  std::vector<Metric> Memory;
  std::vector<Metric> Disk;
  std::vector<Metric> Network;
  std::vector<Metric> System;
  std::unordered_map<std::string, ProcessMetric> Processes;
};

// Which snapshot list a collector fills.
enum class Kind { CPU, Memory, Disk, Network, System };

class ProcessCache;

class Collector {
 public:
  virtual ~Collector() = default;
  [[nodiscard]] virtual Result<std::vector<Metric>> Collect() = 0;
  [[nodiscard]] virtual Kind kind() const = 0;
  // The shared process cache, for the collector kinds that hold it.
  [[nodiscard]] virtual ProcessCache* processCache() { return nullptr; }
};

class IProcessCollector {
 public:
  virtual ~IProcessCollector() = default;
  [[nodiscard]] virtual Result<std::vector<ProcessMetric>> CollectProcesses() = 0;
  [[nodiscard]] virtual ProcessCache* processCache() { return nullptr; }
};

struct Collectors {
  std::vector<std::unique_ptr<Collector>> collectors;
  std::vector<std::unique_ptr<IProcessCollector>> processCollectors;
  std::shared_ptr<ProcessCache> cache;  // always built, shared by system and process collectors
};

// Builds the enabled collectors in their fixed order. Never fails.
[[nodiscard]] Collectors InitCollectors(const config::Config& cfg, std::shared_ptr<logger::Logger> log,
                                        std::shared_ptr<hoststat::Source> source);

// Runs one collection pass. Never fails: a failed collector leaves its list
// empty and has logged why.
[[nodiscard]] Metrics CollectAll(Collectors& c);

// The host's name, or "unknown".
[[nodiscard]] std::string Hostname();

}  // namespace zavel::collector
