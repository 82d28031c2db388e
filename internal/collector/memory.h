#pragma once

#include <memory>
#include <mutex>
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
  [[nodiscard]] Kind kind() const override { return Kind::Memory; }

 private:
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<hoststat::Source> source;
  hoststat::FileReader reader;  // reused buffer; Collect runs on one thread at a time
  std::mutex mutex;             // guards reader
};

[[nodiscard]] std::unique_ptr<MemoryCollector> NewMemoryCollector(std::shared_ptr<logger::Logger> log,
                                                                  std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
