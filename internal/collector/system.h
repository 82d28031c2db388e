#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/collector/process_cache.h"
#include "internal/common/clock.h"
#include "internal/common/timestamp.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

// "system_load" (when the load averages can be read) and "system_info": boot
// time, process and thread counts, uptime, and the interrupts and context
// switches since the previous pass.
class SystemCollector final : public Collector {
 public:
  // The source's clock stamps the metrics and measures the time between
  // passes.
  SystemCollector(std::shared_ptr<ProcessCache> cache, std::shared_ptr<logger::Logger> log,
                  std::shared_ptr<hoststat::Source> source);

  [[nodiscard]] Result<std::vector<Metric>> Collect() override;

 private:
  // The interrupt and context-switch totals; on error, those found before it.
  struct ProcStatTotals {
    uint64_t interrupts = 0;
    uint64_t contextSwitches = 0;
    std::optional<Error> error;
  };
  [[nodiscard]] ProcStatTotals readProcStat();

  struct Instant {
    zavel::Timestamp wall;
    Clock::TimePoint monotonic;
  };

  uint64_t lastInterrupts_ = 0;
  uint64_t lastContextSwitches_ = 0;
  std::optional<Instant> lastTime_;  // empty until a baseline exists
  std::shared_ptr<ProcessCache> cache_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
  FileReader reader_;
};

[[nodiscard]] std::unique_ptr<SystemCollector> NewSystemCollector(std::shared_ptr<ProcessCache> cache,
                                                                  std::shared_ptr<logger::Logger> log,
                                                                  std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
