#include "internal/agent/loop.h"

#include <dirent.h>
#include <malloc.h>

namespace zavel::agent {

Runner::Runner(std::shared_ptr<logger::Logger> log, std::vector<std::unique_ptr<output::Output>>* outputs,
               int64_t intervalSeconds, Collect collect, std::shared_ptr<Clock> clock)
    : log_(std::move(log)),
      outputs_(outputs),
      intervalSeconds_(intervalSeconds),
      collect_(std::move(collect)),
      clock_(std::move(clock)) {}

void Runner::CloseOutputs() {
  for (auto& o : *outputs_) {
    if (!o) continue;
    if (auto st = o->Close(); !st && log_) log_->Error("Error closing output: {}", st.error().message());
  }
}

std::optional<int> Runner::CollectionTick() {
  // Destroyed last, after the snapshot: the pages the pass freed go back to
  // the system instead of holding its high-water mark until the next pass.
  struct ReleaseFreedPages {
    ~ReleaseFreedPages() { ::malloc_trim(0); }
  } releaseFreedPages;
  const Clock::TimePoint start = clock_->Now();
  const collector::Metrics metrics = collect_();
  log_->Debug("Metrics collected in {:.3f} seconds: CPU={}, Memory={}, Disk={}, Network={}, Processes={}",
              SecondsBetween(start, clock_->Now()), metrics.List(collector::kCPU).size(),
              metrics.List(collector::kMemory).size(), metrics.List(collector::kDisk).size(),
              metrics.List(collector::kNetwork).size(), metrics.Processes.size());

  const Clock::TimePoint sendStart = clock_->Now();
  size_t failed = 0;
  for (auto& o : *outputs_) {
    if (auto st = o->Send(metrics); !st) {
      log_->Error("Error sending metrics to output: {}", st.error().message());
      ++failed;
    }
  }
  if (failed == outputs_->size()) {
    ++failures_;
    log_->Error("All outputs failed, incrementing error counter");
    if (failures_ > 10) {
      log_->Error("Too many consecutive failures, exiting");
      CloseOutputs();
      return 1;
    }
  } else {
    log_->Debug("Metrics sent to outputs in {:.3f} seconds", SecondsBetween(sendStart, clock_->Now()));
    failures_ = 0;
  }

  // Only delivery counts against the interval; collecting does not.
  if (SecondsBetween(sendStart, clock_->Now()) > 2.0 * static_cast<double>(intervalSeconds_)) {
    ++failures_;
    log_->Error("Collection interval exceeded twice the configured value");
    if (failures_ > 5) {
      log_->Error("Collection timing consistently exceeds limits, exiting");
      CloseOutputs();
      return 1;
    }
  }
  return std::nullopt;
}

int LiveThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n > 0 ? n : 1;
}

double HeapInUseBytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks) + static_cast<double>(mi.hblkhd);
}

void Runner::ResourceTick() {
  // This runtime has no garbage collector, so the cycle count is always 0.
  log_->Debug("Monitor stats: goroutines={} memory_used_mb={:.2f} gc_cycles={}", LiveThreads(),
              HeapInUseBytes() / 1048576.0, 0);
}

}  // namespace zavel::agent
