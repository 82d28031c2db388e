#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

// "disk.*" metrics: space of every mounted file system that passes the
// filters (device, mount point, type labels) and the raw I/O counters of
// every block device in use (kernel name as "device"). Keeps nothing
// between passes (the statfs workers of the source remember which mounts
// are stuck). The statfs calls of a pass run side by side and are waited
// for 5 s in all; one that took over 1 s is named in a WARN. Collect runs on one thread at a time (the collection
// pass); it takes no lock.
class DiskCollector final : public Collector {
 public:
  DiskCollector(std::vector<std::string> devices, bool collectAll, const std::vector<std::string>& mountpoints,
                std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source);

  // Fails only when no mount table can be read, and then returns nothing.
  [[nodiscard]] Result<std::vector<Metric>> Collect() override;

 private:
  // Whether the space of a partition that is not pinned is measured.
  [[nodiscard]] bool wantsPartitionDevice(const std::string& device) const;
  // Whether the I/O counters of a kernel device name are reported.
  [[nodiscard]] bool wantsIODevice(const std::string& name) const;

  std::vector<std::string> devices_;             // as configured: order kept, compared exactly
  bool collectAll_;                              // every filter off
  std::unordered_set<std::string> mountpoints_;  // pinned: measured whatever their type or device
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
  FileReader reader_;  // reused buffer
};

[[nodiscard]] std::unique_ptr<DiskCollector> NewDiskCollector(std::vector<std::string> devices, bool collectAll,
                                                              const std::vector<std::string>& mountpoints,
                                                              std::shared_ptr<logger::Logger> log,
                                                              std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
