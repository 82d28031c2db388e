// The agent collector's pass on the real host, against the floor of the
// raw reads it cannot avoid: /proc/self/stat and statm read into one buffer,
// /proc/self/fd listed. Compare CPU time per iteration.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "internal/collector/agent.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"

namespace {

using namespace zavel;

void BM_AgentCollect(benchmark::State& state) {
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(), hoststat::RealKernel());
  auto figures = std::make_shared<collector::AgentFigures>();
  figures->outputs = {{"elasticsearch", 0, std::nullopt, std::nullopt}, {"logstash", 0, std::nullopt, std::nullopt}};
  auto c = collector::NewAgentCollector(figures, logger::Logger::NewCapturing(), source);
  for (auto _ : state) {
    auto r = c->Collect();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AgentCollect);

void BM_AgentFloor(benchmark::State& state) {
  char buf[4096];
  for (auto _ : state) {
    for (const char* path : {"/proc/self/stat", "/proc/self/statm"}) {
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
      ::close(fd);
    }
    DIR* d = ::opendir("/proc/self/fd");
    int n = 0;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_AgentFloor);

}  // namespace

BENCHMARK_MAIN();
