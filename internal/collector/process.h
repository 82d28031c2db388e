#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/collector/process_cache.h"
#include "internal/hoststat/process.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

using NameRegexes = std::vector<std::unique_ptr<re2::RE2>>;

// Compiles each pattern in RE2 syntax, in order. A pattern that does not
// compile is dropped, silently: neither a log line nor an error.
[[nodiscard]] NameRegexes CompileNameRegexes(const std::vector<std::string>& patterns);

// Whether a read failed because the process is gone: its files vanished
// or the kernel no longer knows the pid (the error's code says so).
[[nodiscard]] bool isProcessGoneError(const Error& err);

// One "process" record per selected process of the cached list: selected
// by a search of the name patterns, or all with collectAll. Keeps nothing
// between passes.
class ProcessCollectorImpl final : public IProcessCollector {
 public:
  ProcessCollectorImpl(NameRegexes nameRegexes, bool collectAll, std::shared_ptr<ProcessCache> cache,
                       std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source);
  ~ProcessCollectorImpl() override;

  [[nodiscard]] Result<std::vector<ProcessMetric>> CollectProcesses() override;

 private:
  [[nodiscard]] bool selected(std::string_view name) const;
  [[nodiscard]] ProcessMetric record(hoststat::Process& p, const Timestamp& now, std::string_view cmdline,
                                     const Result<hoststat::MemorySizes>& mem,
                                     const Result<uint64_t>& totalMemory) const;

  NameRegexes nameRegexes_;
  bool collectAll_;
  std::shared_ptr<ProcessCache> cache_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
};

[[nodiscard]] std::unique_ptr<ProcessCollectorImpl> NewProcessCollector(NameRegexes nameRegexes, bool collectAll,
                                                                        std::shared_ptr<ProcessCache> cache,
                                                                        std::shared_ptr<logger::Logger> log,
                                                                        std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
