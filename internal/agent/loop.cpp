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
      noteSendFailed(*o);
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
  reportPass(start, metrics);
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

// The agent's own figures, fed after every pass.

namespace {

// An output that keeps undelivered documents reports its queue here: how
// many documents wait and how many it gave up. None keeps one yet, so the
// fields stay unset and the agent's document leaves them out.
void fillQueueFigures(const output::Output& o, collector::OutputFigures& f) {
  (void)o;
  (void)f;
}

}  // namespace

void Runner::ReportTo(std::shared_ptr<collector::AgentFigures> figures, const OutputName& nameOf) {
  figures_ = std::move(figures);
  figureOutputs_.clear();
  figures_->outputs.clear();
  for (const auto& o : *outputs_) {
    if (!o) continue;
    std::string name = nameOf(*o);
    if (name.empty()) continue;
    figures_->outputs.push_back(collector::OutputFigures{std::move(name), 0, std::nullopt, std::nullopt});
    figureOutputs_.push_back(o.get());
    fillQueueFigures(*o, figures_->outputs.back());
  }
}

void Runner::noteSendFailed(const output::Output& o) {
  if (!figures_) return;
  for (size_t i = 0; i < figureOutputs_.size(); ++i) {
    if (figureOutputs_[i] == &o) ++figures_->outputs[i].failures;
  }
}

void Runner::reportPass(Clock::TimePoint start, const collector::Metrics& metrics) {
  if (!figures_) return;
  figures_->passMs = SecondsBetween(start, clock_->Now()) * 1000.0;
  figures_->documents = collector::DocumentCount(metrics);
  figures_->failedPasses = failures_;
  for (size_t i = 0; i < figureOutputs_.size(); ++i) fillQueueFigures(*figureOutputs_[i], figures_->outputs[i]);
}

}  // namespace zavel::agent
