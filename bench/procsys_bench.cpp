// A process-collector pass with collect_all on the real host, against the
// floor of the raw reads such a pass cannot avoid (a port of the per-process
// loop of the shared floor program: the pid list, then per process each file
// opened relative to its folder, read into one buffer, closed).
//
// Arg: extra idle processes started for the run, to see how the cost grows
// with the process count. Compare CPU time per iteration (user + sys of the
// benchmark thread), and quote medians and ratios: the machine is noisy.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/collector/process.h"
#include "internal/collector/process_cache.h"
#include "internal/collector/system.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"

namespace {

using namespace zavel;

// Children that sleep until killed, stopped by their pids when it ends.
class IdleProcesses {
 public:
  explicit IdleProcesses(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

std::shared_ptr<hoststat::Source> realSource() {
  auto s = std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(), hoststat::RealKernel());
  s->EnableBootTimeCache();  // as the agent does at start
  return s;
}

void BM_ProcessPassCollectAll(benchmark::State& state) {
  IdleProcesses idle(state.range(0));
  auto log = logger::Logger::NewCapturing(logger::LogLevel::INFO);
  auto source = realSource();
  auto cache = collector::NewProcessCache(log, source);
  auto col = collector::NewProcessCollector({}, true, cache, log, source);
  size_t records = 0;
  for (auto _ : state) {
    cache->ClearCache();
    auto r = col->CollectProcesses();
    records = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ProcessPassCollectAll)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond);

// Both users of the cache in one pass: the system collector's thread count
// comes from the stat already read at enumeration.
void BM_SystemAndProcessPass(benchmark::State& state) {
  IdleProcesses idle(state.range(0));
  auto log = logger::Logger::NewCapturing(logger::LogLevel::INFO);
  auto source = realSource();
  auto cache = collector::NewProcessCache(log, source);
  auto sys = collector::NewSystemCollector(cache, log, source);
  auto col = collector::NewProcessCollector({}, true, cache, log, source);
  for (auto _ : state) {
    cache->ClearCache();
    auto s = sys->Collect();
    benchmark::DoNotOptimize(s);
    auto r = col->CollectProcesses();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SystemAndProcessPass)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond);

// ---- the floor ----------------------------------------------------------

char floorBuf[1 << 18];
uint64_t floorSink;

// One file read whole into floorBuf; procfs fills a read up to EOF, so a
// short read ends it.
ssize_t slurp(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t off = 0;
  for (;;) {
    const size_t want = sizeof floorBuf - 1 - off;
    if (want == 0) break;
    const ssize_t n = ::read(fd, floorBuf + off, want);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  floorBuf[off] = 0;
  floorSink += off;
  return static_cast<ssize_t>(off);
}

std::vector<int> listPids() {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (const dirent* e = ::readdir(d)) {
    const char* s = e->d_name;
    if (*s < '1' || *s > '9') continue;
    int v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    if (*s == 0) pids.push_back(v);
  }
  ::closedir(d);
  return pids;
}

// The per-process part of a floor pass: the pid list, then the given files
// of every process relative to its folder (the floor's openat mode). Only
// the bytes are counted; the floor's own parsing is a few per cent of it.
void floorPass(const std::vector<const char*>& files) {
  const int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procfd < 0) return;
  char pidstr[16];
  for (int pid : listPids()) {
    std::snprintf(pidstr, sizeof pidstr, "%d", pid);
    const int dfd = ::openat(procfd, pidstr, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    for (const char* f : files) (void)slurp(dfd, f);
    ::close(dfd);
  }
  ::close(procfd);
}

// stat, status, comm, cmdline and statm of every process: the floor.
void BM_FloorFiveFiles(benchmark::State& state) {
  IdleProcesses idle(state.range(0));
  for (auto _ : state) floorPass({"stat", "status", "comm", "cmdline", "statm"});
  benchmark::DoNotOptimize(floorSink);
}
BENCHMARK(BM_FloorFiveFiles)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond);

// stat, statm and cmdline only: the hard floor.
void BM_FloorThreeFiles(benchmark::State& state) {
  IdleProcesses idle(state.range(0));
  for (auto _ : state) floorPass({"stat", "statm", "cmdline"});
  benchmark::DoNotOptimize(floorSink);
}
BENCHMARK(BM_FloorThreeFiles)->Arg(0)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
