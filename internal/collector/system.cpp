/*
 * Builds one pass of system metrics from host info, the shared process list, /proc/stat and the
 * load averages. Collect returns an error when host info cannot be read; failures of the other
 * sources leave their values at 0 or their metric out, and the pass still delivers. Interrupts and
 * context switches are reported as differences from the last full reading, so the same collector
 * must be kept from pass to pass.
 */
#include "internal/collector/system.h"

#include "internal/hoststat/host.h"
#include "internal/hoststat/process.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

SystemCollector::SystemCollector(std::shared_ptr<ProcessCache> cache, std::shared_ptr<logger::Logger> log,
                                 std::shared_ptr<hoststat::Source> source)
    : cache_(std::move(cache)), log_(std::move(log)), source_(std::move(source)) {}

SystemCollector::ProcStatTotals SystemCollector::readProcStat() {
  auto read = hoststat::ReadInterruptTotals(*source_, reader_);
  // A failed open is logged here and again by Collect, giving two lines; a failure after opening
  // gives one.
  if (read.error && !read.opened) log_->Error("Failed to open /proc/stat: {}", read.error->message());
  return ProcStatTotals{read.totals.interrupts, read.totals.contextSwitches, std::move(read.error)};
}

Result<std::vector<Metric>> SystemCollector::Collect() {
  // Read first, so that a failure returns with the baseline untouched and the next good pass
  // covers the whole gap.
  auto info = hoststat::HostInfo(*source_);
  if (!info) {
    log_->Error("Failed to get host info: {}", info.error().message());
    return Fail(info.error());
  }
  log_->Debug("Collecting system metrics");

  // Added as 32-bit two's complement, wrapping rather than overflowing.
  uint32_t threads = 0;
  if (auto list = cache_->GetProcesses(); !list) {
    log_->Error("Failed to get process list: {}", list.error().message());
  } else {
    for (const hoststat::Process& p : **list) {
      // A process whose count cannot be read adds nothing and is not logged.
      if (auto n = hoststat::NumThreads(p)) threads += static_cast<uint32_t>(*n);
    }
  }

  ProcStatTotals totals = readProcStat();
  if (totals.error) log_->Error("Failed to read proc stat: {}", totals.error->message());

  // One reading of both clocks: the wall time stamps both metrics, the monotonic time decides
  // whether any time has passed.
  const Instant now{source_->clock().WallNow(), source_->clock().Now()};
  uint64_t interrupts = 0, contextSwitches = 0;
  if (!lastTime_) {
    log_->Debug("First collection, establishing baseline for system rates");
  } else if (!totals.error && now.monotonic > lastTime_->monotonic) {
    // A total below the baseline (a counter reset) counts as no increase.
    if (totals.interrupts > lastInterrupts_) interrupts = totals.interrupts - lastInterrupts_;
    // The comparison also keeps the unsigned subtraction from wrapping: 5000 then 5200 gives 200.
    if (totals.contextSwitches > lastContextSwitches_) contextSwitches = totals.contextSwitches - lastContextSwitches_;
  }
  // Totals from a file not read in full would read as 0 and make the next
  // pass report everything since boot; the last full reading stays the
  // baseline instead.
  if (!totals.error) {
    // The baseline moves even when no time has passed, so an increase seen then is not reported
    // later.
    lastInterrupts_ = totals.interrupts;
    lastContextSwitches_ = totals.contextSwitches;
    lastTime_ = now;
  }

  std::vector<Metric> out;
  out.reserve(2);
  if (auto load = hoststat::LoadAverage(*source_, reader_)) {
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
  // The signed step makes a sum of 2147483648 come out as -2147483648.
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
