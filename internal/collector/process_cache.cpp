/*
 * Keeps one process list, filled by the first caller that finds none and dropped by ClearCache or
 * ReleaseHandles. Readers share the lock while the list is there; filling and dropping take it
 * exclusively. Dropping resets the cache's own pointer, so lists already handed out live on.
 */
#include "internal/collector/process_cache.h"

#include <mutex>

#include "internal/logger/logger.h"

namespace zavel::collector {

ProcessCache::ProcessCache(std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source)
    : log_(std::move(log)), source_(std::move(source)) {}

Result<ProcessList> ProcessCache::GetProcesses() {
  {
    std::shared_lock read(mutex_);
    // An empty list counts as unfilled, so an enumeration that found no process is repeated on the
    // next call.
    if (processes_ && !processes_->empty()) {
      // This second reference keeps the list alive once the lock is released for logging.
      ProcessList copy = processes_;
      read.unlock();
      log_->Debug("Using cached process data ({} processes)", copy->size());
      return copy;
    }
  }
  std::unique_lock write(mutex_);
  // Another caller may have filled it between the two locks.
  if (processes_ && !processes_->empty()) {
    log_->Debug("Using cached process data after lock ({} processes)", processes_->size());
    return processes_;
  }
  log_->Debug("Initializing process cache (first use)");
  // Runs under the writer lock: other callers wait here instead of enumerating too, and reader_
  // has one user.
  auto list = fetchProcesses();
  if (!list) {
    log_->Error("Failed to fetch process data: {}", list.error().message());
    return Fail(list.error());
  }
  processes_ = std::move(*list);
  releasedCount_ = 0;
  log_->Debug("Process cache initialized with {} processes", processes_->size());
  return processes_;
}

Result<ProcessList> ProcessCache::fetchProcesses() {
  auto list = hoststat::Processes(*source_, reader_);
  if (!list) return Fail(list.error());
  return std::make_shared<std::vector<hoststat::Process>>(std::move(*list));
}

void ProcessCache::ClearCache() {
  std::unique_lock write(mutex_);
  // After ReleaseHandles the list is gone, so its remembered length is reported instead.
  const size_t count = processes_ && !processes_->empty() ? processes_->size() : releasedCount_;
  if (count > 0) log_->Debug("Clearing process cache ({} processes)", count);
  processes_.reset();
  releasedCount_ = 0;
}

void ProcessCache::ReleaseHandles() {
  std::unique_lock write(mutex_);
  // A second release finds no list and keeps the first one's count.
  if (processes_ && !processes_->empty()) releasedCount_ = processes_->size();
  processes_.reset();
}

std::shared_ptr<ProcessCache> NewProcessCache(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<hoststat::Source> source) {
  return std::make_shared<ProcessCache>(std::move(log), std::move(source));
}

}  // namespace zavel::collector
