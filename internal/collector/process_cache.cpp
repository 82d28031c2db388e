#include "internal/collector/process_cache.h"

#include <mutex>

#include "internal/logger/logger.h"

namespace zavel::collector {

ProcessCache::ProcessCache(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source)
    : log(std::move(log)), source(std::move(source)) {}

Result<ProcessList> ProcessCache::GetProcesses() {
  {
    std::shared_lock read(mutex);
    if (processes && !processes->empty()) {
      ProcessList copy = processes;
      read.unlock();
      log->Debug("Using cached process data ({} processes)", copy->size());
      return copy;
    }
  }
  std::unique_lock write(mutex);
  // Another caller may have filled it between the two locks.
  if (processes && !processes->empty()) {
    log->Debug("Using cached process data after lock ({} processes)", processes->size());
    return processes;
  }
  log->Debug("Initializing process cache (first use)");
  auto list = fetchProcesses();
  if (!list) {
    log->Error("Failed to fetch process data: {}", list.error().message());
    return Fail(list.error());
  }
  processes = std::move(*list);
  releasedCount = 0;
  log->Debug("Process cache initialized with {} processes", processes->size());
  return processes;
}

Result<ProcessList> ProcessCache::fetchProcesses() {
  auto list = hoststat::Processes(*source, reader);
  if (!list) return Fail(list.error());
  return std::make_shared<std::vector<hoststat::Process>>(std::move(*list));
}

void ProcessCache::ClearCache() {
  std::unique_lock write(mutex);
  const size_t count = processes && !processes->empty() ? processes->size() : releasedCount;
  if (count > 0) log->Debug("Clearing process cache ({} processes)", count);
  processes.reset();
  releasedCount = 0;
}

void ProcessCache::ReleaseHandles() {
  std::unique_lock write(mutex);
  if (processes && !processes->empty()) releasedCount = processes->size();
  processes.reset();
}

std::shared_ptr<ProcessCache> NewProcessCache(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<hoststat::Source> source) {
  return std::make_shared<ProcessCache>(std::move(log), std::move(source));
}

}  // namespace zavel::collector
