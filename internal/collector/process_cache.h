#pragma once

#include <memory>

#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

// The per-pass list of the host's processes, shared by the system and
// process collectors so that /proc is enumerated at most once a pass.
class ProcessCache {
 public:
  explicit ProcessCache(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source)
      : log_(std::move(log)), source_(std::move(source)) {}
  // Empties the list; the next GetProcesses enumerates afresh.
  void ClearCache();

 private:
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
};

[[nodiscard]] std::shared_ptr<ProcessCache> NewProcessCache(std::shared_ptr<logger::Logger> log,
                                                            std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
