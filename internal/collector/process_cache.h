#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "internal/common/error.h"
#include "internal/hoststat/process.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

// The handles of one pass. Callers share the one list: what a handle
// remembers (name, create time, files read) serves every collector of the
// pass, and a list handed out stays valid after the cache is cleared.
using ProcessList = std::shared_ptr<std::vector<hoststat::Process>>;

// The per-pass list of the host's processes, shared by the system and
// process collectors so that /proc is enumerated at most once a pass.
class ProcessCache {
 public:
  ProcessCache(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source);

  // The current pass's list; the first call of a pass enumerates /proc.
  // A failed enumeration leaves the cache empty, so the next call retries.
  [[nodiscard]] Result<ProcessList> GetProcesses();
  // Empties the list; the next GetProcesses enumerates afresh.
  void ClearCache();
  // Gives the pass's handles back once its last reader is done with them
  // (a list handed out stays valid while its holder keeps it): on a host
  // with tens of thousands of processes they would otherwise stay resident
  // from one pass to the next. The next ClearCache reports the list as
  // cleared all the same; a GetProcesses before it enumerates afresh.
  void ReleaseHandles();

 private:
  [[nodiscard]] Result<ProcessList> fetchProcesses();

  ProcessList processes_;     // null or empty: not filled in this pass
  size_t releasedCount_ = 0;  // the length of the list ReleaseHandles gave back in this pass
  std::shared_mutex mutex_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
  FileReader reader_;  // used under the writer lock only
};

[[nodiscard]] std::shared_ptr<ProcessCache> NewProcessCache(std::shared_ptr<logger::Logger> log,
                                                            std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
