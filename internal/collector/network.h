#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

// Whether an exclusion entry is a regular expression: it holds one of
// ^ $ * + ? [ ] ( ) { } \ | . (so eth0.100 is a pattern, the dot matching
// any character).
[[nodiscard]] bool isRegexPattern(std::string_view entry);

// Eight "network.*" counters per selected interface (label "interface").
// Exclusions (exact names or patterns) always apply; a non-empty wanted list
// narrows the rest unless collect-all is set. Keeps nothing between passes;
// Collect runs on one thread at a time and takes no lock.
class NetworkCollector final : public Collector {
 public:
  // Sorts the exclusions into exact names and compiled patterns and logs
  // each choice; a pattern that does not compile becomes an exact name.
  NetworkCollector(std::vector<std::string> interfaces, const std::vector<std::string>& excludeInterfaces,
                   bool collectAll, std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source);

  // Fails only when the counters cannot be read, and then returns nothing.
  [[nodiscard]] Result<std::vector<Metric>> Collect() override;

  // True when name equals an exact exclusion (case-insensitively, by Unicode
  // simple case folding: ETH0 equals eth0, Σ equals ς) or a pattern matches
  // anywhere in it.
  [[nodiscard]] bool isExcluded(std::string_view name) const;

 private:
  std::vector<std::string> interfaces_;
  std::vector<std::string> exactExcludes_;
  std::vector<std::unique_ptr<RE2>> regexExcludes_;
  bool collectAll_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
  FileReader reader_;  // reused buffer
};

[[nodiscard]] std::unique_ptr<NetworkCollector> NewNetworkCollector(std::vector<std::string> interfaces,
                                                                    const std::vector<std::string>& excludeInterfaces,
                                                                    bool collectAll,
                                                                    std::shared_ptr<logger::Logger> log,
                                                                    std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
