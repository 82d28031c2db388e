// One disk + network collection on the real host, against the floor of the
// kernel work it cannot avoid: reading the mount table, /proc/diskstats and
// /proc/net/dev, and one statfs per measured file system.

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/collector/disk.h"
#include "internal/collector/network.h"
#include "internal/hoststat/disk.h"
#include "internal/hoststat/net.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"

namespace {

using namespace zavel;

std::shared_ptr<hoststat::Source> realSource() {
  return std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(), hoststat::RealKernel());
}

std::shared_ptr<logger::Logger> quietLog() { return logger::Logger::NewCapturing(logger::LogLevel::INFO); }

// The mount points a default disk collector measures on this host.
std::vector<std::string> measuredMountpoints() {
  auto col = collector::NewDiskCollector({}, false, {}, quietLog(), realSource());
  std::set<std::string> seen;
  std::vector<std::string> out;
  if (auto r = col->Collect()) {
    for (const auto& m : *r) {
      const std::string* mp = m.Labels ? m.Labels->Find("mountpoint") : nullptr;
      if (mp != nullptr && seen.insert(*mp).second) out.push_back(*mp);
    }
  }
  return out;
}

// The three files, read once each, nothing parsed.
void BM_ReadDiskNetFiles(benchmark::State& state) {
  FileReader reader;
  for (auto _ : state) {
    for (const char* path : {"/proc/1/mountinfo", "/proc/diskstats", "/proc/net/dev"}) {
      auto r = reader.Read(path);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_ReadDiskNetFiles);

// The floor: the three files plus the statfs calls of one pass.
void BM_ReadDiskNetFilesAndStatfs(benchmark::State& state) {
  FileReader reader;
  auto kernel = hoststat::RealKernel();
  const auto mountpoints = measuredMountpoints();
  for (auto _ : state) {
    for (const char* path : {"/proc/1/mountinfo", "/proc/diskstats", "/proc/net/dev"}) {
      auto r = reader.Read(path);
      benchmark::DoNotOptimize(r);
    }
    for (const auto& mp : mountpoints) {
      auto st = kernel->Statfs(mp);
      benchmark::DoNotOptimize(st);
    }
  }
  state.counters["statfs"] = static_cast<double>(mountpoints.size());
}
BENCHMARK(BM_ReadDiskNetFilesAndStatfs);

// The parsers alone, on the host's files read once.
void BM_ParseMountinfo(benchmark::State& state) {
  FileReader reader;
  const std::string text(reader.Read("/proc/1/mountinfo").value_or(""));
  for (auto _ : state) {
    auto r = hoststat::parseMountinfo(text, "/proc/1/mountinfo");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseMountinfo);

void BM_ParseDiskstats(benchmark::State& state) {
  FileReader reader;
  const std::string text(reader.Read("/proc/diskstats").value_or(""));
  for (auto _ : state) {
    auto r = hoststat::parseDiskstats(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseDiskstats);

void BM_ParseNetDev(benchmark::State& state) {
  FileReader reader;
  const std::string text(reader.Read("/proc/net/dev").value_or(""));
  for (auto _ : state) {
    auto r = hoststat::parseNetDev(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseNetDev);

void BM_CollectDisk(benchmark::State& state) {
  auto disk = collector::NewDiskCollector({}, false, {}, quietLog(), realSource());
  for (auto _ : state) {
    auto r = disk->Collect();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollectDisk);

void BM_CollectNetwork(benchmark::State& state) {
  auto net = collector::NewNetworkCollector({}, {"^veth", "docker*"}, false, quietLog(), realSource());
  for (auto _ : state) {
    auto r = net->Collect();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollectNetwork);

// What a pass spends in these two collectors.
void BM_CollectDiskAndNetwork(benchmark::State& state) {
  auto source = realSource();
  auto disk = collector::NewDiskCollector({}, false, {}, quietLog(), source);
  auto net = collector::NewNetworkCollector({}, {"^veth", "docker*"}, false, quietLog(), source);
  for (auto _ : state) {
    auto d = disk->Collect();
    benchmark::DoNotOptimize(d);
    auto n = net->Collect();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CollectDiskAndNetwork);

}  // namespace

BENCHMARK_MAIN();
