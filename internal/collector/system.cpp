#include "internal/collector/system.h"

#include "internal/hoststat/host.h"
#include "internal/hoststat/process.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

SystemCollector::SystemCollector(std::shared_ptr<ProcessCache> cache, std::shared_ptr<logger::Logger> log,
                                 std::shared_ptr<hoststat::Source> source)
    : cache(std::move(cache)), log(std::move(log)), source(std::move(source)) {}

SystemCollector::ProcStatTotals SystemCollector::readProcStat() {
  auto read = hoststat::ReadInterruptTotals(*source, reader);
  if (read.error && !read.opened) log->Error("Failed to open /proc/stat: {}", read.error->message());
  return ProcStatTotals{read.totals.interrupts, read.totals.contextSwitches, std::move(read.error)};
}

Result<std::vector<Metric>> SystemCollector::Collect() {
  auto info = hoststat::HostInfo(*source);
  if (!info) {
    log->Error("Failed to get host info: {}", info.error().message());
    return Fail(info.error());
  }
  log->Debug("Collecting system metrics");

  // Added as 32-bit two's complement, wrapping rather than overflowing.
  uint32_t threads = 0;
  if (auto list = cache->GetProcesses(); !list) {
    log->Error("Failed to get process list: {}", list.error().message());
  } else {
    for (const hoststat::Process& p : **list) {
      if (auto n = hoststat::NumThreads(p)) threads += static_cast<uint32_t>(*n);
    }
  }

  ProcStatTotals totals = readProcStat();
  if (totals.error) log->Error("Failed to read proc stat: {}", totals.error->message());

  const Instant now{source->clock().WallNow(), source->clock().Now()};
  uint64_t interrupts = 0, contextSwitches = 0;
  if (!lastTime) {
    log->Debug("First collection, establishing baseline for system rates");
  } else if (!totals.error && now.monotonic > lastTime->monotonic) {
    // A total below the baseline (a counter reset) counts as no increase.
    if (totals.interrupts > lastInterrupts) interrupts = totals.interrupts - lastInterrupts;
    if (totals.contextSwitches > lastContextSwitches) contextSwitches = totals.contextSwitches - lastContextSwitches;
  }
  // Totals from a file not read in full would read as 0 and make the next
  // pass report everything since boot; the last full reading stays the
  // baseline instead.
  if (!totals.error) {
    lastInterrupts = totals.interrupts;
    lastContextSwitches = totals.contextSwitches;
    lastTime = now;
  }

  std::vector<Metric> out;
  out.reserve(2);
  if (auto load = hoststat::LoadAverage(*source, reader)) {
    FieldMap fields;
    fields.Reserve(3);
    fields.Set("load1", load->Load1);
    fields.Set("load15", load->Load15);
    fields.Set("load5", load->Load5);
    out.push_back(Metric{"system_load", load->Load1, now.wall, LabelMap{}, std::move(fields)});
  }
  FieldMap fields;
  fields.Reserve(6);
  fields.Set("boot_time", static_cast<double>(info->BootTime));
  fields.Set("context_switches", contextSwitches);
  fields.Set("interrupts", interrupts);
  fields.Set("procs", static_cast<double>(info->Procs));
  fields.Set("threads", static_cast<double>(static_cast<int32_t>(threads)));
  fields.Set("uptime_seconds", static_cast<double>(info->Uptime));
  out.push_back(Metric{"system_info", 1, now.wall, LabelMap{}, std::move(fields)});
  return out;
}

std::unique_ptr<SystemCollector> NewSystemCollector(std::shared_ptr<ProcessCache> cache,
                                                    std::shared_ptr<logger::Logger> log,
                                                    std::shared_ptr<hoststat::Source> source) {
  return std::make_unique<SystemCollector>(std::move(cache), std::move(log), std::move(source));
}

}  // namespace zavel::collector
