#include "internal/collector/collector.h"

#include "internal/collector/agent.h"
#include "internal/collector/cpu.h"
#include "internal/collector/disk.h"
#include "internal/collector/memory.h"
#include "internal/collector/network.h"
#include "internal/collector/process.h"
#include "internal/collector/process_cache.h"
#include "internal/collector/system.h"
#include "internal/config/config.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

namespace {

// The registry. A collector is its own files plus one row here; the pass,
// the documents and the start-up summary all follow this table, in its
// order. Process records come in the walk where the process row stands.
constexpr Registration kRegistry[] = {
    {kCPU, [](const config::Config& cfg) { return cfg.CPU.Enabled; },
     [](const BuildContext& b) -> AnyCollector { return NewCPUCollector(b.log, b.source); }},
    {kMemory, [](const config::Config& cfg) { return cfg.Memory.Enabled; },
     [](const BuildContext& b) -> AnyCollector { return NewMemoryCollector(b.log, b.source); }},
    {kDisk, [](const config::Config& cfg) { return cfg.Disk.Enabled; },
     [](const BuildContext& b) -> AnyCollector {
       const auto& d = b.cfg.Disk;
       return NewDiskCollector(d.Devices, d.CollectAll, d.Mountpoints, b.log, b.source);
     }},
    {kNetwork, [](const config::Config& cfg) { return cfg.Network.Enabled; },
     [](const BuildContext& b) -> AnyCollector {
       const auto& n = b.cfg.Network;
       return NewNetworkCollector(n.Interfaces, n.ExcludeInterfaces, n.CollectAll, b.log, b.source);
     }},
    {kSystem, [](const config::Config& cfg) { return cfg.System.Enabled; },
     [](const BuildContext& b) -> AnyCollector { return NewSystemCollector(b.cache, b.log, b.source); }},
    {kProcess, [](const config::Config& cfg) { return cfg.Process.Enabled; },
     [](const BuildContext& b) -> AnyCollector {
       const auto& p = b.cfg.Process;
       return NewProcessCollector(CompileNameRegexes(p.NameRegexes), p.CollectAll, b.cache, b.log, b.source);
     }},
    // Last, so that its document comes after every other of the pass.
    {kAgent, [](const config::Config& cfg) { return cfg.Agent.Enabled; },
     [](const BuildContext& b) -> AnyCollector { return NewAgentCollector(b.figures, b.log, b.source); }},
};

const std::vector<Metric> kNoMetrics;

}  // namespace

std::span<const Registration> Registry() { return kRegistry; }

const std::vector<Metric>& Metrics::List(std::string_view collector) const {
  for (const CollectorMetrics& c : Collected) {
    if (c.Name == collector) return c.List;
  }
  return kNoMetrics;
}

std::vector<Metric>& Metrics::EditList(std::string_view collector) {
  for (CollectorMetrics& c : Collected) {
    if (c.Name == collector) return c.List;
  }
  return Collected.emplace_back(CollectorMetrics{std::string(collector), {}}).List;
}

Collectors InitCollectors(const config::Config& cfg, std::shared_ptr<logger::Logger> log,
                          std::shared_ptr<hoststat::Source> source) {
  Collectors c;
  c.source = source;
  c.cache = NewProcessCache(log, source);
  c.figures = std::make_shared<AgentFigures>();
  const BuildContext ctx{cfg, std::move(log), std::move(source), c.cache, c.figures};
  for (size_t row = 0; row < std::size(kRegistry); ++row) {
    const Registration& r = kRegistry[row];
    if (!r.enabled(cfg)) continue;
    AnyCollector built = r.build(ctx);
    if (auto* m = std::get_if<std::unique_ptr<Collector>>(&built)) {
      c.collectors.push_back({r.name, row, std::move(*m)});
    } else {
      c.processCollectors.push_back({r.name, row, std::move(std::get<std::unique_ptr<IProcessCollector>>(built))});
    }
  }
  return c;
}

Metrics CollectAll(Collectors& c) {
  Metrics m;
  hoststat::Source& source = *c.source;
  auto host = source.kernel().Hostname();
  m.Hostname = host && !host->empty() ? std::move(*host) : "unknown";
  m.Timestamp = source.clock().WallNow();

  // Every pass starts from a freshly read process list, shared by the
  // collectors that need one.
  c.cache->ClearCache();

  m.Collected.reserve(c.collectors.size());
  auto metrics = c.collectors.begin();
  auto processes = c.processCollectors.begin();
  // The two lists merged back into registry order.
  while (metrics != c.collectors.end() || processes != c.processCollectors.end()) {
    const bool metricsNext =
        processes == c.processCollectors.end() || (metrics != c.collectors.end() && metrics->row < processes->row);
    if (metricsNext) {
      auto r = metrics->collector->Collect();
      m.Collected.push_back(CollectorMetrics{std::string(metrics->name), r ? std::move(*r) : std::vector<Metric>{}});
      ++metrics;
      continue;
    }
    m.ProcessesAt = m.Collected.size();
    auto r = processes->collector->CollectProcesses();
    ++processes;
    if (!r) continue;
    for (auto& p : *r) {
      std::string name;
      if (p.Labels) {
        if (const auto* n = p.Labels->Find("name")) name = *n;
      }
      m.Processes.insert_or_assign(std::move(name), std::move(p));
    }
  }
  return m;
}

}  // namespace zavel::collector
