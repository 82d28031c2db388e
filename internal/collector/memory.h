#pragma once

#include <memory>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

// Ten "memory.*" metrics per pass: six for physical memory (type
// "virtual"), four for swap (type "swap"). Keeps nothing between passes.
class MemoryCollector final : public Collector {
 public:
  MemoryCollector(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source);

  [[nodiscard]] Result<std::vector<Metric>> Collect() override;

 private:
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
  FileReader reader_;  // reused buffer; Collect runs on the main loop only
};

[[nodiscard]] std::unique_ptr<MemoryCollector> NewMemoryCollector(std::shared_ptr<logger::Logger> log,
                                                                  std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
