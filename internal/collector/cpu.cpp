#include "internal/collector/cpu.h"

#include <cmath>
#include <string>

#include "internal/hoststat/cpu.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

namespace {

// Ten counters, guest time included although the kernel's user and nice
// columns already hold it: the aggregate shares are taken of this total.
double totalTime(const hoststat::CPUTimes& t) {
  return t.User + t.System + t.Idle + t.Iowait + t.Steal + t.Nice + t.Irq + t.Softirq + t.Guest + t.GuestNice;
}

// A share of the total as a whole percentage, halves rounded away from zero.
int64_t sharePercent(double now, double before, double total) { return std::llround((now - before) / total * 100); }

}  // namespace

CPUCollector::CPUCollector(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source)
    : log_(std::move(log)), source_(std::move(source)) {}

Result<std::vector<Metric>> CPUCollector::Collect() {
  const zavel::Timestamp now = source_->clock().WallNow();

  // One read of /proc/stat serves both the aggregate and the per-CPU figures.
  auto stat = hoststat::ReadCPUTimes(*source_, reader_);
  if (!stat) {
    log_->Error("Failed to get CPU times: {}", stat.error().message());
    return Fail(stat.error());
  }
  log_->Debug("Collecting CPU metrics for {} CPUs", stat->total.size());

  FieldMap fields;
  double value = 0;
  if (!stat->total.empty()) {
    const hoststat::CPUTimes& cur = stat->total.front();
    if (lastCollectTime_.IsZero() || lastCPUTimes_.empty()) {
      log_->Debug("First CPU collection, establishing baseline");
      fields.Reserve(5);
      fields.Set("user", int64_t{0});
      fields.Set("system", int64_t{0});
      fields.Set("idle", int64_t{100});
      fields.Set("iowait", int64_t{0});
      fields.Set("steal", int64_t{0});
    } else {
      const hoststat::CPUTimes& prev = lastCPUTimes_.front();
      const double total = totalTime(cur) - totalTime(prev);
      if (total > 0) {
        const int64_t user = sharePercent(cur.User, prev.User, total);
        const int64_t system = sharePercent(cur.System, prev.System, total);
        const int64_t iowait = sharePercent(cur.Iowait, prev.Iowait, total);
        const int64_t steal = sharePercent(cur.Steal, prev.Steal, total);
        // Not limited: with rounding the shares may add up past 100, and
        // idle then goes below 0.
        const int64_t usage = user + system + iowait + steal;
        fields.Reserve(5);
        fields.Set("user", user);
        fields.Set("system", system);
        fields.Set("idle", 100 - usage);
        fields.Set("iowait", iowait);
        fields.Set("steal", steal);
        value = static_cast<double>(usage);
      }
    }
  }
  lastCollectTime_ = now;
  // An empty read is kept too, so that the next pass starts a new baseline.
  lastCPUTimes_ = stat->total;

  std::vector<Metric> out;
  out.push_back(Metric{"cpu.usage", value, now, LabelMap{{"type", "total"}}, std::move(fields)});

  auto perCPU = hoststat::PerCPUPercent(*source_, std::move(stat->perCPU));
  if (!perCPU) {
    log_->Error("Failed to get per-core CPU metrics: {}", perCPU.error().message());
    return out;
  }
  log_->Debug("Collecting per-core CPU metrics for {} cores", perCPU->size());
  out.reserve(1 + perCPU->size());
  for (size_t i = 0; i < perCPU->size(); ++i) {
    out.push_back(
        Metric{"cpu.usage", (*perCPU)[i], now, LabelMap{{"type", "core"}, {"core", std::to_string(i)}}, FieldMap{}});
  }
  return out;
}

std::unique_ptr<CPUCollector> NewCPUCollector(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<hoststat::Source> source) {
  return std::make_unique<CPUCollector>(std::move(log), std::move(source));
}

}  // namespace zavel::collector
