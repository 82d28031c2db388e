#include "internal/agent/loop.h"

#include <malloc.h>

#include "internal/common/io.h"
#include "internal/hoststat/self.h"
#include "internal/output/queued.h"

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
  std::vector<bool> delivered(outputs_->size(), true);
  for (size_t i = 0; i < outputs_->size(); ++i) {
    if (auto st = (*outputs_)[i]->Send(metrics); !st) {
      log_->Error("Error sending metrics to output: {}", st.error().message());
      ++failed;
      noteSendFailed(*(*outputs_)[i]);
      delivered[i] = false;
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
  // After the pass and its checks, so that neither its timing nor the
  // failure counter sees it.
  replayQueues(start, delivered);
  refreshQueueFigures();
  return std::nullopt;
}

// ---- the delivery queue (opt-in) ----

void Runner::ReplayQueues() { replayQueues(clock_->Now(), {}); }

void Runner::replayQueues(Clock::TimePoint from, const std::vector<bool>& which) {
  // Only outputs whose live delivery just went through, and only those with
  // something queued: a peer that failed this pass would only fail again.
  std::vector<output::QueuedOutput*> waiting;
  for (size_t i = 0; i < outputs_->size(); ++i) {
    if (!which.empty() && !which[i]) continue;
    output::QueuedOutput* q = (*outputs_)[i] ? output::AsQueued(*(*outputs_)[i]) : nullptr;
    if (q == nullptr) continue;
    if (const auto f = q->Figures(); f && f->documents > 0) waiting.push_back(q);
  }
  if (waiting.empty()) return;
  // Half the interval from the pass's start: a long backlog never makes the
  // next pass late.
  const Clock::TimePoint end =
      from + std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(intervalSeconds_)) / 2;
  for (size_t i = 0; i < waiting.size(); ++i) {
    const Clock::TimePoint now = clock_->Now();
    if (now >= end || StopRequested()) break;
    waiting[i]->ReplayQueue(now + (end - now) / static_cast<int64_t>(waiting.size() - i));
  }
}

void Runner::ResourceTick() {
  // The thread count the agent's own document carries, read through the
  // roots the agent's Source is built from.
  FileReader reader;
  const auto self = hoststat::ReadSelfStat(hoststat::Roots::FromEnvironment(), reader);
  // This runtime has no garbage collector, so the cycle count is always 0.
  log_->Debug("Monitor stats: goroutines={} memory_used_mb={:.2f} gc_cycles={}", self ? self->threads : 1,
              hoststat::HeapInUseBytes() / 1048576.0, 0);
}

// The agent's own figures, fed after every pass.

namespace {

// An output that keeps undelivered documents reports its queue here: how
// many documents wait and how many it gave up. An output without a queue
// leaves the fields unset, and the agent's document leaves them out.
void fillQueueFigures(const output::Output& o, collector::OutputFigures& f) {
  if (const auto q = output::QueueFiguresOf(o)) {
    f.queueDocuments = static_cast<int64_t>(q->documents);
    f.dropped = static_cast<int64_t>(q->dropped);
  }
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
  refreshQueueFigures();
}

void Runner::refreshQueueFigures() {
  if (!figures_) return;
  for (size_t i = 0; i < figureOutputs_.size(); ++i) fillQueueFigures(*figureOutputs_[i], figures_->outputs[i]);
}

}  // namespace zavel::agent
