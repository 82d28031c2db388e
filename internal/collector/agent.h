#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/common/file.h"
#include "internal/hoststat/source.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::collector {

// One network output as the agent's figures show it.
struct OutputFigures {
  std::string name;      // "elasticsearch", "logstash": the fields' prefix
  int64_t failures = 0;  // passes whose delivery to it failed, since start
  // Set only for an output that keeps undelivered documents in a queue:
  // how many wait there, and how many it has given up since start.
  std::optional<int64_t> queueDocuments;
  std::optional<int64_t> dropped;
};

// What the main loop knows of its passes, for the agent's own document.
// The loop writes it after every pass and the agent collector reads it in
// the next one; both run on the main loop, one after the other.
struct AgentFigures {
  double passMs = 0;                   // the previous pass, collection and delivery; 0 before the first
  int64_t documents = 0;               // documents of the previous pass
  int64_t failedPasses = 0;            // the failure counter after the previous pass
  std::vector<OutputFigures> outputs;  // the network outputs that were built, in list order
};

// The documents one snapshot makes: every metric and every process record.
[[nodiscard]] int64_t DocumentCount(const Metrics& m);

// One "agent" document per pass, value 1, no labels: the loop's figures of
// the pass before, and the agent's own CPU time, memory, threads and open
// descriptors from <proc>/self. A figure that cannot be read is logged and
// left out; the document still comes.
class AgentCollector final : public Collector {
 public:
  AgentCollector(std::shared_ptr<const AgentFigures> figures, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<hoststat::Source> source);

  [[nodiscard]] Result<std::vector<Metric>> Collect() override;

 private:
  std::shared_ptr<const AgentFigures> figures_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<hoststat::Source> source_;
  FileReader reader_;
};

[[nodiscard]] std::unique_ptr<AgentCollector> NewAgentCollector(std::shared_ptr<const AgentFigures> figures,
                                                                std::shared_ptr<logger::Logger> log,
                                                                std::shared_ptr<hoststat::Source> source);

}  // namespace zavel::collector
