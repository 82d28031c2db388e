#include "internal/collector/collector.h"

#include <unistd.h>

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

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

Collectors InitCollectors(const config::Config& cfg, std::shared_ptr<logger::Logger> log,
                          std::shared_ptr<hoststat::Source> source) {
  Collectors c;
  c.cache = NewProcessCache(log, source);
  // Collector kinds are appended here in their fixed order: CPU, memory,
  // disk, network, system; then the process collector.
  if (cfg.CPU.Enabled) c.collectors.push_back(NewCPUCollector(log, source));
  if (cfg.Memory.Enabled) c.collectors.push_back(NewMemoryCollector(log, source));
  if (cfg.Disk.Enabled)
    c.collectors.push_back(NewDiskCollector(cfg.Disk.Devices, cfg.Disk.CollectAll, cfg.Disk.Mountpoints, log, source));
  if (cfg.Network.Enabled)
    c.collectors.push_back(NewNetworkCollector(cfg.Network.Interfaces, cfg.Network.ExcludeInterfaces,
                                               cfg.Network.CollectAll, log, source));
  if (cfg.System.Enabled) c.collectors.push_back(NewSystemCollector(c.cache, log, source));
  if (cfg.Process.Enabled) {
    c.processCollectors.push_back(
        NewProcessCollector(CompileNameRegexes(cfg.Process.NameRegexes), cfg.Process.CollectAll, c.cache, log, source));
  }
  return c;
}

Metrics CollectAll(Collectors& c) {
  Metrics m;
  m.Hostname = Hostname();
  m.Timestamp = Now();

  // Every pass starts from a freshly read process list, shared by the
  // system and process collectors.
  ProcessCache* cache = nullptr;
  for (auto& col : c.collectors) {
    if (col && col->kind() == Kind::System) {
      cache = col->processCache();
      break;
    }
  }
  if (cache == nullptr && !c.processCollectors.empty() && c.processCollectors.front()) {
    cache = c.processCollectors.front()->processCache();
  }
  if (cache != nullptr) cache->ClearCache();

  for (auto& col : c.collectors) {
    if (!col) continue;
    auto r = col->Collect();
    std::vector<Metric> list = r ? std::move(*r) : std::vector<Metric>{};
    switch (col->kind()) {
      case Kind::CPU:
        m.CPU = std::move(list);
        break;
      case Kind::Memory:
        m.Memory = std::move(list);
        break;
      case Kind::Disk:
        m.Disk = std::move(list);
        break;
      case Kind::Network:
        m.Network = std::move(list);
        break;
      case Kind::System:
        m.System = std::move(list);
        break;
    }
  }

  for (auto& pc : c.processCollectors) {
    if (!pc) continue;
    auto r = pc->CollectProcesses();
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
