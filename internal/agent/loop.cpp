#include "internal/agent/loop.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "internal/common/file.h"
#include "internal/hoststat/self.h"
#include "internal/queue/queue.h"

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

void Runner::syncIds() {
  if (ids_.size() == outputs_->size()) return;
  ids_.clear();
  outputAt_.clear();
  for (size_t i = 0; i < outputs_->size(); ++i) {
    ids_.push_back(i);
    outputAt_.push_back((*outputs_)[i].get());
  }
  nextId_ = outputs_->size();
}

size_t Runner::placeOf(size_t id) const {
  const auto at = std::find(ids_.begin(), ids_.end(), id);
  return at == ids_.end() ? outputs_->size() : static_cast<size_t>(at - ids_.begin());
}

void Runner::Start() {
  syncIds();
  started_ = true;
  for (size_t i = 0; i < outputs_->size(); ++i) {
    if ((*outputs_)[i]) (*outputs_)[i]->Start(sink_, ids_[i]);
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
  syncIds();
  const uint64_t id = nextPass_++;
  pending_.push_back(
      Pending{id, start, sendStart, outputs_->size(), ids_, 0, 0, 0, false, collector::DocumentCount(metrics)});
  const output::Pass pass(id, metrics, wallSeconds);
  for (size_t i = 0; i < outputs_->size(); ++i) {
    // A local output writes the pass now; its delivery time runs from the
    // start of the pass's delivery, as it waited for the outputs before it.
    if (auto st = (*outputs_)[i]->Send(pass))
      apply(output::Outcome{id, ids_[i], *st, false, false, clock_->Now() - sendStart});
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
  const auto from = std::find(it->waiting.begin(), it->waiting.end(), o.output);
  if (from == it->waiting.end()) return;  // settled by a reload already
  it->waiting.erase(from);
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
  while (!pending_.empty() && pending_.front().waiting.empty()) {
    const Pending p = pending_.front();
    pending_.pop_front();
    // Let go untried by every output: as a tick that came during a pass,
    // it is not judged.
    if (p.dropped == p.total) continue;
    // A pass kept in a queue is not a failed one: it will be delivered.
    if (p.failed > 0 && p.failed + p.dropped == p.total) {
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

std::optional<int> Runner::ReplaceOutputs(std::vector<std::unique_ptr<output::Output>> next) {
  syncIds();
  // What goes is closed first: the pass in flight ends (or goes back to the
  // queue) and its outcome is posted before the worker ends.
  std::map<std::string, std::unique_ptr<queue::Queue>, std::less<>> queues;
  std::vector<std::pair<size_t, bool>> closed;  // id, had a queue
  for (size_t i = 0; i < outputs_->size(); ++i) {
    auto& o = (*outputs_)[i];
    if (!o) continue;
    const bool queued = o->Figures().has_value();
    if (auto st = o->Close(); !st && log_) log_->Error("Error closing output: {}", st.error().message());
    if (auto q = o->TakeQueue()) queues[std::string(o->Name())] = std::move(q);
    closed.emplace_back(ids_[i], queued);
  }
  for (const output::Outcome& o : sink_.Take()) apply(o);
  // What a closed output never reported: the passes waiting for it went to
  // its queue at the close; without one they were let go untried.
  for (Pending& p : pending_) {
    for (const auto& [id, queued] : closed) {
      const auto at = std::find(p.waiting.begin(), p.waiting.end(), id);
      if (at == p.waiting.end()) continue;
      p.waiting.erase(at);
      if (!queued) ++p.dropped;
    }
  }

  std::vector<size_t> ids;
  std::vector<const output::Output*> at;
  std::vector<size_t> fresh;  // places in next
  for (size_t i = 0; i < next.size(); ++i) {
    output::Output* o = next[i].get();
    const auto was = std::find(outputAt_.begin(), outputAt_.end(), o);
    if (was != outputAt_.end()) {
      ids.push_back(ids_[static_cast<size_t>(was - outputAt_.begin())]);
    } else {
      if (auto q = queues.find(o->Name()); q != queues.end()) {
        o->UseQueue(std::move(q->second));
        queues.erase(q);
      }
      ids.push_back(nextId_++);
      fresh.push_back(i);
    }
    at.push_back(o);
  }
  *outputs_ = std::move(next);  // the closed outputs go here
  ids_ = std::move(ids);
  outputAt_ = std::move(at);
  if (started_) {
    for (const size_t i : fresh) (*outputs_)[i]->Start(sink_, ids_[i]);
  }
  if (figures_) ReportTo(figures_);
  return judge();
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
  // Called again on a reload: an output kept from before carries its
  // failures since start on.
  std::map<size_t, int64_t> failures;
  if (figures_) {
    for (size_t i = 0; i < figureOutputs_.size(); ++i) failures[figureOutputs_[i]] = figures_->outputs[i].failures;
  }
  figures_ = std::move(figures);
  syncIds();
  figureOutputs_.clear();
  figures_->outputs.clear();
  for (size_t i = 0; i < outputs_->size(); ++i) {
    const auto& o = (*outputs_)[i];
    if (!o || !o->Networked()) continue;
    const auto before = failures.find(ids_[i]);
    figures_->outputs.push_back(collector::OutputFigures{
        std::string(o->Name()), before == failures.end() ? 0 : before->second, std::nullopt, std::nullopt});
    figureOutputs_.push_back(ids_[i]);
  }
  refreshQueueFigures();
}

void Runner::reportPass(const Pending& p) {
  if (!figures_) return;
  // To the microsecond: the clock's nanoseconds would print as
  // 21.121510999999998 in the document.
  figures_->passMs = std::round(SecondsBetween(p.start, clock_->Now()) * 1e6) / 1e3;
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
    const size_t place = placeOf(figureOutputs_[i]);
    if (place >= outputs_->size() || !(*outputs_)[place]) continue;
    if (const auto q = (*outputs_)[place]->Figures()) {
      figures_->outputs[i].queueDocuments = static_cast<int64_t>(q->documents);
      figures_->outputs[i].dropped = static_cast<int64_t>(q->dropped);
    }
  }
}

}  // namespace zavel::agent
