#include "internal/collector/agent.h"

#include "internal/hoststat/self.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

int64_t DocumentCount(const Metrics& m) {
  size_t n = m.Processes.size();
  for (const CollectorMetrics& c : m.Collected) n += c.List.size();
  return static_cast<int64_t>(n);
}

AgentCollector::AgentCollector(std::shared_ptr<const AgentFigures> figures, std::shared_ptr<logger::Logger> log,
                               std::shared_ptr<hoststat::Source> source)
    : figures_(std::move(figures)), log_(std::move(log)), source_(std::move(source)) {}

Result<std::vector<Metric>> AgentCollector::Collect() {
  const zavel::Timestamp now = source_->clock().WallNow();
  FieldMap fields;
  fields.Reserve(7 + 3 * figures_->outputs.size());
  fields.Set("pass_ms", figures_->passMs);
  fields.Set("documents", figures_->documents);
  fields.Set("failed_passes", figures_->failedPasses);
  for (const OutputFigures& o : figures_->outputs) {
    fields.Set(o.name + "_failures", o.failures);
    if (o.queueDocuments) fields.Set(o.name + "_queue_documents", *o.queueDocuments);
    if (o.dropped) fields.Set(o.name + "_dropped", *o.dropped);
  }

  if (auto st = hoststat::ReadSelfStat(*source_, reader_)) {
    fields.Set("cpu_seconds", st->cpuSeconds);
    fields.Set("threads", static_cast<int64_t>(st->threads));
  } else {
    log_->Error("Failed to read the agent's CPU time and threads: {}", st.error().message());
  }
  if (auto rss = hoststat::ReadSelfRSSBytes(*source_, reader_)) {
    fields.Set("rss_bytes", *rss);
  } else {
    log_->Error("Failed to read the agent's memory: {}", rss.error().message());
  }
  if (auto n = hoststat::CountSelfOpenFiles(*source_)) {
    fields.Set("open_files", *n);
  } else {
    log_->Error("Failed to count the agent's open files: {}", n.error().message());
  }

  std::vector<Metric> out;
  out.push_back(Metric{"agent", 1, now, LabelMap{}, std::move(fields)});
  return out;
}

std::unique_ptr<AgentCollector> NewAgentCollector(std::shared_ptr<const AgentFigures> figures,
                                                  std::shared_ptr<logger::Logger> log,
                                                  std::shared_ptr<hoststat::Source> source) {
  return std::make_unique<AgentCollector>(std::move(figures), std::move(log), std::move(source));
}

}  // namespace zavel::collector
