#include "internal/collector/process_cache.h"

namespace zavel::collector {

void ProcessCache::ClearCache() {}

std::shared_ptr<ProcessCache> NewProcessCache(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<hoststat::Source> source) {
  return std::make_shared<ProcessCache>(std::move(log), std::move(source));
}

}  // namespace zavel::collector
