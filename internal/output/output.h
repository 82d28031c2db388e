#pragma once

#include <memory>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/common/error.h"

namespace zavel::config {
struct Config;
}

namespace zavel::output {

// A destination for snapshots.
class Output {
 public:
  virtual ~Output() = default;
  // Releases the output's connection, if it has one.
  [[nodiscard]] virtual Status Close() = 0;
  // Writes one metric document for every metric of the snapshot.
  [[nodiscard]] virtual Status Send(const collector::Metrics& metrics) = 0;
};

// Builds the enabled outputs in the order stdout, Elasticsearch, syslog,
// Logstash. Never fails: an output that cannot be built is logged and left
// out, so the list may be empty.
[[nodiscard]] std::vector<std::unique_ptr<Output>> InitOutputs(const config::Config& cfg);

}  // namespace zavel::output
