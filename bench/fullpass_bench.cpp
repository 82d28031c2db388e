// One full collection pass as the agent makes it: every collector on with
// its default filters (the real file systems, every interface), every
// process reported, and every document encoded into one reused buffer (what
// an output does before it writes). Run by
// bench/floor-compare beside the floor program on the same population.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/output/document.h"

namespace {

using namespace zavel;

void BM_FullPass(benchmark::State& state) {
  config::Config cfg;
  cfg.CPU.Enabled = cfg.Memory.Enabled = cfg.System.Enabled = true;
  cfg.Disk.Enabled = true;
  cfg.Network.Enabled = true;
  cfg.Process.Enabled = cfg.Process.CollectAll = true;
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(), hoststat::RealKernel());
  source->EnableBootTimeCache();
  // As the agent chooses at start; ZAVEL_PROC_READS=plain or io_uring forces a mode.
  auto reads = hoststat::ChooseProcReads(hoststat::ProcReadModeFromEnvironment());
  state.SetLabel(reads.reads->Mode());
  source->UseProcReads(std::move(reads.reads));
  auto collectors = collector::InitCollectors(cfg, logger::Logger::NewCapturing(logger::LogLevel::INFO), source);
  (void)collector::CollectAll(collectors);  // baselines, as the agent's first pass

  std::string buf;
  size_t documents = 0;
  for (auto _ : state) {
    const auto snapshot = collector::CollectAll(collectors);
    documents = 0;
    output::WalkDocuments(snapshot, [&](const output::DocumentView& d) {
      buf.clear();
      if (output::AppendDocument(buf, d)) ++documents;
      return true;
    });
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["documents"] = static_cast<double>(documents);
}
// Process CPU time: the io-wq workers that io_uring hands procfs reads to
// are threads of this process, and their time is the pass's.
BENCHMARK(BM_FullPass)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
