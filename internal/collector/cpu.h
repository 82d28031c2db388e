#pragma once

#include <memory>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

// "cpu.usage": one aggregate metric (whole-number percentages since the
// previous pass, from the collector's own previous sample) and one metric
// per logical CPU (from the statistics source's remembered sample).
class CPUCollector final : public Collector {
 public:
  CPUCollector(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source);

  [[nodiscard]] Result<std::vector<Metric>> Collect() override;

 private:
  zavel::Timestamp lastCollectTime_;              // zero until the first pass
  std::vector<hoststat::CPUTimes> lastCPUTimes_;  // the previous aggregate sample
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
  FileReader reader_;
};

[[nodiscard]] std::unique_ptr<CPUCollector> NewCPUCollector(std::shared_ptr<logger::Logger> log,
                                                            std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
