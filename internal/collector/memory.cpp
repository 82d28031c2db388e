/*
 * Turns one reading of the host's memory and swap figures into metrics. Collect takes the time
 * once, reads physical memory and then swap through the shared Source, and stamps the metrics with
 * that one time. The two readings fail differently: without physical memory the pass fails,
 * without swap it returns what it has.
 */
#include "internal/collector/memory.h"

#include "internal/hoststat/memory.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

namespace {

// Physical memory and swap use the same metric names, so the type label is what tells them apart.
// Fields is set to an empty map rather than left out.
Metric memoryMetric(const char* name, const char* type, double value, const zavel::Timestamp& t) {
  return Metric{name, value, t, LabelMap{{"type", type}}, FieldMap{}};
}

}  // namespace

MemoryCollector::MemoryCollector(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source)
    : log_(std::move(log)), source_(std::move(source)) {}

Result<std::vector<Metric>> MemoryCollector::Collect() {
  const zavel::Timestamp now = source_->clock().WallNow();
  log_->Debug("Collecting memory metrics");

  auto vm = hoststat::VirtualMemory(*source_, reader_);
  // Nothing has been gathered yet, so the error is logged and handed to the caller.
  if (!vm) {
    log_->Error("Failed to get virtual memory stats: {}", vm.error().message());
    return Fail(vm.error());
  }
  std::vector<Metric> out;
  // Room for the full set of six virtual and four swap metrics.
  out.reserve(10);
  out.push_back(memoryMetric("memory.total", "virtual", static_cast<double>(vm->Total), now));
  out.push_back(memoryMetric("memory.used", "virtual", static_cast<double>(vm->Used), now));
  out.push_back(memoryMetric("memory.free", "virtual", static_cast<double>(vm->Free), now));
  out.push_back(memoryMetric("memory.usage_percent", "virtual", vm->UsedPercent, now));
  out.push_back(memoryMetric("memory.buffer", "virtual", static_cast<double>(vm->Buffers), now));
  out.push_back(memoryMetric("memory.cached", "virtual", static_cast<double>(vm->Cached), now));

  auto swap = hoststat::SwapMemory(*source_);
  // The six metrics above are still valid, so this counts as a success with a shorter list.
  // Callers must not assume ten entries.
  if (!swap) {
    log_->Error("Failed to get swap memory stats: {}", swap.error().message());
    return out;
  }
  out.push_back(memoryMetric("memory.total", "swap", static_cast<double>(swap->Total), now));
  out.push_back(memoryMetric("memory.used", "swap", static_cast<double>(swap->Used), now));
  out.push_back(memoryMetric("memory.free", "swap", static_cast<double>(swap->Free), now));
  out.push_back(memoryMetric("memory.usage_percent", "swap", swap->UsedPercent, now));
  return out;
}

std::unique_ptr<MemoryCollector> NewMemoryCollector(std::shared_ptr<logger::Logger> log,
                                                    std::shared_ptr<hoststat::Source> source) {
  return std::make_unique<MemoryCollector>(std::move(log), std::move(source));
}

}  // namespace zavel::collector
