/*
 * Checks how a configuration and the registry turn into collectors, and how one pass over them
 * becomes a snapshot. The tests build collectors with InitCollectors from a config and a
 * FixtureHost, then look either at the collector lists directly or at the Metrics that CollectAll
 * returns. Order is the common thread: registry rows decide where a collector stands, and process
 * collectors live in a list of their own, so their place has to be tracked separately.
 */
#include "internal/collector/collector.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "internal/collector/agent.h"
#include "internal/collector/cpu.h"
#include "internal/collector/disk.h"
#include "internal/collector/memory.h"
#include "internal/collector/network.h"
#include "internal/collector/process.h"
#include "internal/collector/process_testing.h"
#include "internal/collector/system.h"
#include "internal/config/config.h"

namespace zavel::collector {
namespace {

// Agent is left out, so a test that wants its row switches it on itself. The anchored pattern
// admits a process named exactly bash, which the process list further down relies on.
config::Config everythingEnabled() {
  config::Config cfg;
  cfg.CPU.Enabled = cfg.Memory.Enabled = cfg.Disk.Enabled = cfg.Network.Enabled = true;
  cfg.System.Enabled = cfg.Process.Enabled = true;
  cfg.Process.NameRegexes = {"^bash$"};
  return cfg;
}

// Each row builds its own kind of collector, and the rows stand in the
// order the pass runs them and the documents follow.
TEST(RegistryTest, RowsInPassOrderBuildTheirKinds) {
  std::vector<std::string_view> names;
  for (const Registration& r : Registry()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{kCPU, kMemory, kDisk, kNetwork, kSystem, kProcess, kAgent}));

  FixtureHost host;
  config::Config cfg = everythingEnabled();
  cfg.Agent.Enabled = true;
  Collectors c = InitCollectors(cfg, host.log, host.source);
  struct Want {
    std::string_view name;
    std::type_index type;
    // Index in the registry, not in this list. Process is row 5 but goes to processCollectors, so
    // the expected rows skip from System at 4 to Agent at 6.
    size_t row;
  };
  const std::vector<Want> wantMetrics = {
      {kCPU, typeid(CPUCollector), 0},       {kMemory, typeid(MemoryCollector), 1},
      {kDisk, typeid(DiskCollector), 2},     {kNetwork, typeid(NetworkCollector), 3},
      {kSystem, typeid(SystemCollector), 4}, {kAgent, typeid(AgentCollector), 6},
  };
  ASSERT_EQ(c.collectors.size(), wantMetrics.size());
  for (size_t i = 0; i < wantMetrics.size(); ++i) {
    SCOPED_TRACE(wantMetrics[i].name);
    // Bound as a reference because typeid of a reference to a polymorphic object gives the class
    // actually built, while typeid of the pointer would give only the pointer's type.
    const Collector& col = *c.collectors[i].collector;
    EXPECT_EQ(c.collectors[i].name, wantMetrics[i].name);
    EXPECT_EQ(std::type_index(typeid(col)), wantMetrics[i].type);
    EXPECT_EQ(c.collectors[i].row, wantMetrics[i].row);
  }
  ASSERT_EQ(c.processCollectors.size(), 1u);
  const IProcessCollector& pc = *c.processCollectors[0].collector;
  EXPECT_EQ(std::type_index(typeid(pc)), std::type_index(typeid(ProcessCollectorImpl)));
  EXPECT_EQ(c.processCollectors[0].name, kProcess);
}

TEST(CollectAllTest, HostNameAndTimeStampFromTheSource) {
  struct Case {
    const char* name;
    std::string hostname;
    bool fails;
    std::string want;
  };
  const Case cases[] = {
      {"the system's name", "db-1", false, "db-1"},
      {"lookup fails", "db-1", true, "unknown"},
      {"empty name", "", false, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHost host;
    host.kernel->hostname = c.hostname;
    // The failing row still has a usable name, db-1, so getting "unknown" there proves that the
    // failure decides and not an empty string.
    host.kernel->hostnameFails = c.fails;
    host.clock->SetWall(Timestamp{1700000123, 456, 3600});
    // Every section off: the snapshot holds only the name and the instant.
    Collectors none = InitCollectors(config::Config{}, host.log, host.source);
    const Metrics m = CollectAll(none);
    EXPECT_EQ(m.Hostname, c.want);
    EXPECT_EQ(m.Timestamp, (Timestamp{1700000123, 456, 3600}));
    EXPECT_TRUE(m.Collected.empty());
    EXPECT_TRUE(m.Processes.empty());
  }
}

// The lists follow the registry; the process records stand where the
// process row does, so a row after it is walked after them.
TEST(CollectAllTest, ListsInRegistryOrderProcessesAtTheirRow) {
  FixtureHost host;
  config::Config cfg = everythingEnabled();
  cfg.Disk.Enabled = cfg.Network.Enabled = false;
  cfg.Agent.Enabled = true;
  Collectors c = InitCollectors(cfg, host.log, host.source);
  const Metrics m = CollectAll(c);
  std::vector<std::string> names;
  for (const CollectorMetrics& l : m.Collected) names.push_back(l.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"CPU", "Memory", "System", "Agent"}));
  // CPU, Memory and System fill places 0 to 2 of the lists, so the process records belong ahead of
  // index 3, where Agent stands.
  EXPECT_EQ(m.ProcessesAt, 3u);  // the agent's document comes after the process records
  EXPECT_EQ(m.List(kAgent).size(), 1u);
  EXPECT_EQ(m.List(kSystem).size(), 2u);
  EXPECT_TRUE(m.List(kDisk).empty());
  ASSERT_EQ(m.Processes.size(), 1u);
  EXPECT_EQ(m.Processes.begin()->first, "bash");
  // Equality needs a fixture clock that stands still, as the wall time is read again after the
  // pass.
  for (const Metric& x : m.List(kMemory)) EXPECT_EQ(x.Timestamp, host.clock->WallNow());
}

}  // namespace
}  // namespace zavel::collector
