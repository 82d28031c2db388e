// Building the bulk body of one pass: every document of the snapshot with its
// action line, in memory, before the request goes out. A host with many
// processes makes a pass of a thousand documents or more.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/collector/collector.h"
#include "internal/output/elasticsearch/bulk.h"

namespace {

using zavel::collector::FieldMap;
using zavel::collector::LabelMap;
using zavel::collector::Metric;
using zavel::collector::Metrics;

// n documents: a tenth list metrics, the rest process records.
Metrics snapshot(int n) {
  Metrics m;
  m.Hostname = "db-server-01.example.com";
  const zavel::Timestamp ts{1700000000, 123456789, 3600};
  for (int i = 0; i < n / 10; ++i) {
    Metric metric;
    metric.Name = "disk.read_bytes";
    metric.Value = 123456.789 + i;
    metric.Timestamp = ts;
    metric.Labels = LabelMap{{"device", "nvme0n" + std::to_string(i)}, {"type", "read"}};
    m.EditList(zavel::collector::kDisk).push_back(std::move(metric));
  }
  for (int i = 0; i < n - n / 10; ++i) {
    auto& p = m.Processes["proc-" + std::to_string(i)];
    p.Timestamp = ts;
    p.Labels = LabelMap{{"name", "proc-" + std::to_string(i)}, {"pid", std::to_string(1000 + i)}};
    p.Fields = FieldMap{
        {"cmdline", std::string("/usr/sbin/daemon --config /etc/daemon/daemon.conf --foreground")},
        {"cpu_percent", 3.1415926535},
        {"mem_percent", 1.234f},
        {"num_threads", int32_t{12}},
        {"rss", uint64_t{123456789}},
        {"vms", uint64_t{4567890123}},
    };
  }
  return m;
}

void BM_BulkBody(benchmark::State& state) {
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    body.clear();  // the output reuses its buffer from pass to pass
    const size_t n = zavel::output::AppendBulkBody(body, m, "metrics-20240501");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

BENCHMARK(BM_BulkBody)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
