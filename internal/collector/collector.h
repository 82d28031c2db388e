#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What one collector returned in a pass, under its registry name.
struct CollectorMetrics {
  std::string Name;
  std::vector<Metric> List;
};

// One collection snapshot.
struct Metrics {
  std::string Hostname;
  zavel::Timestamp Timestamp;
  // One entry per metric collector that ran, in registry order; a
  // collector that failed leaves its list empty.
  std::vector<CollectorMetrics> Collected;
  // The process records, one per process name (the label "name"), in no
  // fixed order.
  std::unordered_map<std::string, ProcessMetric> Processes;
  // Where the process records come in the document walk: before
  // Collected[ProcessesAt], or after every list when it is past the end.
  size_t ProcessesAt = std::numeric_limits<size_t>::max();

  // The named collector's list: empty when it has none.
  [[nodiscard]] const std::vector<Metric>& List(std::string_view collector) const;
  // The same for changing it, appending an empty entry for the collector
  // first when there is none (snapshots built by hand).
  [[nodiscard]] std::vector<Metric>& EditList(std::string_view collector);
};

// Names of the registry's rows, for the few places that pick out one
// collector (the pass's debug line, tests). A new row needs none.
inline constexpr std::string_view kCPU = "CPU";
inline constexpr std::string_view kMemory = "Memory";
inline constexpr std::string_view kDisk = "Disk";
inline constexpr std::string_view kNetwork = "Network";
inline constexpr std::string_view kSystem = "System";
inline constexpr std::string_view kProcess = "Process";
inline constexpr std::string_view kAgent = "Agent";

class ProcessCache;
struct AgentFigures;

// A collector of metrics. Collect is called once per pass, on the main loop
// only. An error means the collector has logged why: the pass keeps an
// empty list for it and goes on. It is not retried within the pass; the
// next pass calls Collect as usual.
class Collector {
 public:
  virtual ~Collector() = default;
  [[nodiscard]] virtual Result<std::vector<Metric>> Collect() = 0;
};

// A collector of process records, filed in the snapshot by process name.
// Errors are treated as Collect's.
class IProcessCollector {
 public:
  virtual ~IProcessCollector() = default;
  [[nodiscard]] virtual Result<std::vector<ProcessMetric>> CollectProcesses() = 0;
};

// What a registry row builds its collector from.
struct BuildContext {
  const config::Config& cfg;
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<hoststat::Source> source;
  std::shared_ptr<ProcessCache> cache;          // the pass's one process list
  std::shared_ptr<const AgentFigures> figures;  // what the loop tells of its passes
};

using AnyCollector = std::variant<std::unique_ptr<Collector>, std::unique_ptr<IProcessCollector>>;

// One row of the registry: a collector's name (as the start-up summary
// lists it), whether the configuration enables it, and how to build it.
struct Registration {
  std::string_view name;
  bool (*enabled)(const config::Config& cfg);
  AnyCollector (*build)(const BuildContext& ctx);
};

// Every collector the agent has, in the order a pass runs them; the
// documents of a snapshot follow the same order.
[[nodiscard]] std::span<const Registration> Registry();

// A built collector with the registry row it came from.
template <typename C>
struct Built {
  std::string_view name;
  size_t row = 0;  // its place in the registry
  std::unique_ptr<C> collector;
};

struct Collectors {
  // The enabled collectors of each kind (the start-up line counts them
  // apart), each list in registry order; a pass merges them back by row.
  std::vector<Built<Collector>> collectors;
  std::vector<Built<IProcessCollector>> processCollectors;
  std::shared_ptr<ProcessCache> cache;  // always built; emptied at the start of every pass
  std::shared_ptr<hoststat::Source> source;
  // Always built; the main loop fills it after every pass for the agent
  // collector to read.
  std::shared_ptr<AgentFigures> figures;
};

// Builds the enabled collectors of the registry. Never fails.
[[nodiscard]] Collectors InitCollectors(const config::Config& cfg, std::shared_ptr<logger::Logger> log,
                                        std::shared_ptr<hoststat::Source> source);

// Runs one collection pass: the host name ("unknown" when the system cannot
// say) and time stamp from the source, then every built collector in
// registry order. Never fails: a failed collector leaves its list empty and
// has logged why.
[[nodiscard]] Metrics CollectAll(Collectors& c);

}  // namespace zavel::collector
