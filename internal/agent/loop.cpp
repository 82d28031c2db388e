#include "internal/agent/loop.h"

#include <malloc.h>

#include <algorithm>

#include "internal/common/file.h"
#include "internal/hoststat/self.h"

namespace zavel::agent {

Runner::Runner(std::shared_ptr<logger::Logger> log, std::vector<std::unique_ptr<output::Output>>* outputs,
               int64_t intervalSeconds, Collect collect, std::shared_ptr<Clock> clock)
    : log_(std::move(log)),
      outputs_(outputs),
      intervalSeconds_(intervalSeconds),
      collect_(std::move(collect)),
      clock_(std::move(clock)),
      live_(std::make_shared<output::LiveFigures>(*outputs_)) {
  for (auto& o : *outputs_) {
    if (o) o->Observe(live_);
  }
}

Runner::~Runner() { live_->Detach(); }

void Runner::Start() {
  for (size_t i = 0; i < outputs_->size(); ++i) {
    if ((*outputs_)[i]) (*outputs_)[i]->Start(sink_, i);
  }
}

void Runner::CloseOutputs() {
  live_->Detach();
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

  // One date for the whole pass, even one delivered past midnight; the
  // pass is encoded by the first output that needs its compact documents.
  const int64_t wallSeconds = clock_->WallNow().seconds;
  const Clock::TimePoint sendStart = clock_->Now();
  const uint64_t id = nextPass_++;
  pending_.push_back(
      Pending{id, start, sendStart, outputs_->size(), 0, 0, 0, false, collector::DocumentCount(metrics)});
  const output::Pass pass(id, metrics, wallSeconds);
  for (size_t i = 0; i < outputs_->size(); ++i) {
    // A local output writes the pass now; its delivery time runs from the
    // start of the pass's delivery, as it waited for the outputs before it.
    if (auto st = (*outputs_)[i]->Send(pass))
      apply(output::Outcome{id, i, *st, false, false, clock_->Now() - sendStart});
  }
  return judge();
}

std::optional<int> Runner::TakeOutcomes() {
  for (const output::Outcome& o : sink_.Take()) apply(o);
  auto status = judge();
  refreshQueueFigures();
  return status;
}

void Runner::apply(const output::Outcome& o) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == o.pass; });
  if (it == pending_.end()) return;
  if (it->waiting > 0) --it->waiting;
  if (o.dropped) {
    ++it->dropped;
    return;
  }
  if (o.status) ++it->delivered;
  if (!o.status) {
    log_->Error("Error sending metrics to output: {}", o.status.error().message());
    if (!o.kept) ++it->failed;
    live_->Failed(o.output);
    if (figures_) {
      for (size_t i = 0; i < figureOutputs_.size(); ++i) {
        if (figureOutputs_[i] == o.output) ++figures_->outputs[i].failures;
      }
    }
  }
  // Only delivery counts against the interval; collecting does not.
  if (std::chrono::duration<double>(o.took).count() > 2.0 * static_cast<double>(intervalSeconds_)) it->slow = true;
}

std::optional<int> Runner::judge() {
  while (!pending_.empty() && pending_.front().waiting == 0) {
    const Pending p = pending_.front();
    pending_.pop_front();
    // Let go untried by every output: as a tick that came during a pass,
    // it is not judged.
    if (p.dropped == outputs_->size()) continue;
    // A pass kept in a queue is not a failed one: it will be delivered.
    if (p.failed > 0 && p.failed + p.dropped == outputs_->size()) {
      ++failures_;
      log_->Error("All outputs failed, incrementing error counter");
      if (failures_ > 10) {
        log_->Error("Too many consecutive failures, exiting");
        CloseOutputs();
        return 1;
      }
    } else {
      if (p.delivered > 0) {
        log_->Debug("Metrics sent to outputs in {:.3f} seconds", SecondsBetween(p.sendStart, clock_->Now()));
      } else {
        log_->Debug("Metrics kept in the queue for later delivery");
      }
      failures_ = 0;
    }
    if (p.slow) {
      ++failures_;
      log_->Error("Collection interval exceeded twice the configured value");
      if (failures_ > 5) {
        log_->Error("Collection timing consistently exceeds limits, exiting");
        CloseOutputs();
        return 1;
      }
    }
    live_->Judged(SecondsBetween(p.start, clock_->Now()), p.documents, failures_);
    reportPass(p);
  }
  return std::nullopt;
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

void Runner::ReportTo(std::shared_ptr<collector::AgentFigures> figures) {
  figures_ = std::move(figures);
  figureOutputs_.clear();
  figures_->outputs.clear();
  for (size_t i = 0; i < outputs_->size(); ++i) {
    const auto& o = (*outputs_)[i];
    if (!o || !o->Networked()) continue;
    figures_->outputs.push_back(collector::OutputFigures{std::string(o->Name()), 0, std::nullopt, std::nullopt});
    figureOutputs_.push_back(i);
  }
  refreshQueueFigures();
}

void Runner::reportPass(const Pending& p) {
  if (!figures_) return;
  figures_->passMs = SecondsBetween(p.start, clock_->Now()) * 1000.0;
  figures_->documents = p.documents;
  figures_->failedPasses = failures_;
  refreshQueueFigures();
}

void Runner::refreshQueueFigures() {
  if (!figures_) return;
  for (size_t i = 0; i < figureOutputs_.size(); ++i) {
    // An output that keeps undelivered documents reports its queue here;
    // one without a queue leaves the fields unset, and the agent's
    // document leaves them out.
    if (const auto q = (*outputs_)[figureOutputs_[i]]->Figures()) {
      figures_->outputs[i].queueDocuments = static_cast<int64_t>(q->documents);
      figures_->outputs[i].dropped = static_cast<int64_t>(q->dropped);
    }
  }
}

}  // namespace zavel::agent
