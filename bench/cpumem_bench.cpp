// One CPU + memory collection on the real host, against the floor of just
// reading the two files they parse. The collection should cost a small
// multiple of the floor: the kernel's work to produce /proc/stat dominates.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/collector/cpu.h"
#include "internal/collector/memory.h"
#include "internal/hoststat/cpu.h"
#include "internal/hoststat/memory.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"

namespace {

using namespace zavel;

void BM_ReadProcStat(benchmark::State& state) {
  FileReader reader;
  for (auto _ : state) {
    auto s = reader.Read("/proc/stat");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadProcStat);

void BM_ReadProcMeminfo(benchmark::State& state) {
  FileReader reader;
  for (auto _ : state) {
    auto m = reader.Read("/proc/meminfo");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReadProcMeminfo);

// The floor: both files read once, nothing parsed.
void BM_ReadStatAndMeminfo(benchmark::State& state) {
  FileReader reader;
  for (auto _ : state) {
    auto s = reader.Read("/proc/stat");
    benchmark::DoNotOptimize(s);
    auto m = reader.Read("/proc/meminfo");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReadStatAndMeminfo);

// The parsers alone, on the host's files read once.
void BM_ParseCPUStat(benchmark::State& state) {
  FileReader reader;
  const std::string text(reader.Read("/proc/stat").value_or(""));
  for (auto _ : state) {
    auto s = hoststat::parseCPUStat(text, 100);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseCPUStat);

void BM_ParseMeminfo(benchmark::State& state) {
  FileReader reader;
  const std::string text(reader.Read("/proc/meminfo").value_or(""));
  for (auto _ : state) {
    auto m = hoststat::parseMeminfo(text);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseMeminfo);

void BM_Sysinfo(benchmark::State& state) {
  auto kernel = hoststat::RealKernel();
  for (auto _ : state) {
    auto si = kernel->Sysinfo();
    benchmark::DoNotOptimize(si);
  }
}
BENCHMARK(BM_Sysinfo);

std::shared_ptr<hoststat::Source> realSource() {
  return std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(), hoststat::RealKernel());
}

void BM_CollectCPU(benchmark::State& state) {
  auto log = logger::Logger::NewCapturing(logger::LogLevel::INFO);
  auto cpu = collector::NewCPUCollector(log, realSource());
  for (auto _ : state) {
    auto r = cpu->Collect();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollectCPU);

void BM_CollectMemory(benchmark::State& state) {
  auto log = logger::Logger::NewCapturing(logger::LogLevel::INFO);
  auto mem = collector::NewMemoryCollector(log, realSource());
  for (auto _ : state) {
    auto r = mem->Collect();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollectMemory);

// What a pass spends in these two collectors.
void BM_CollectCPUAndMemory(benchmark::State& state) {
  auto log = logger::Logger::NewCapturing(logger::LogLevel::INFO);
  auto source = realSource();
  auto cpu = collector::NewCPUCollector(log, source);
  auto mem = collector::NewMemoryCollector(log, source);
  for (auto _ : state) {
    auto c = cpu->Collect();
    benchmark::DoNotOptimize(c);
    auto m = mem->Collect();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CollectCPUAndMemory);

}  // namespace

BENCHMARK_MAIN();
