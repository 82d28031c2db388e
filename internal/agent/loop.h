#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/collector/agent.h"
#include "internal/collector/collector.h"
#include "internal/common/clock.h"
#include "internal/logger/logger.h"
#include "internal/output/output.h"

namespace zavel::agent {

// One collection tick and its failure accounting, apart from the timers so
// that tests can drive it with their own clock and outputs.
class Runner {
 public:
  // One collection pass; it always gives a snapshot (a failed collector
  // only leaves its list empty).
  using Collect = std::function<collector::Metrics()>;

  // The clock times the pass and its delivery (monotonic).
  Runner(std::shared_ptr<logger::Logger> log, std::vector<std::unique_ptr<output::Output>>* outputs,
         int64_t intervalSeconds, Collect collect, std::shared_ptr<Clock> clock);

  // Runs one pass and delivers it. Returns the exit status when the failure
  // counter passed its limits (the outputs are closed by then).
  [[nodiscard]] std::optional<int> CollectionTick();

  // Delivers what the outputs' queues hold (the opt-in delivery queue),
  // oldest first, until half an interval after now; at start, before the
  // first pass. Outputs without a queue are not touched.
  void ReplayQueues();

  // Logs the agent's own resource figures at DEBUG.
  void ResourceTick();

  // Closes every output in order, logging each error.
  void CloseOutputs();

  [[nodiscard]] int failureCounter() const { return failures_; }

  // Names an output whose failures the agent's figures count apart (the
  // network outputs); empty for the others.
  using OutputName = std::function<std::string(const output::Output&)>;
  // From now on every pass that ends without an exit leaves its time, its
  // documents, the failure counter and each named output's failures since
  // this call in figures, for the agent collector to read in the next pass.
  void ReportTo(std::shared_ptr<collector::AgentFigures> figures, const OutputName& nameOf);

 private:
  // Replays the queues of the outputs marked in which (all when empty)
  // until half an interval after from, each output with a queued document
  // taking an equal share of what is left.
  void replayQueues(Clock::TimePoint from, const std::vector<bool>& which);

  std::shared_ptr<logger::Logger> log_;
  std::vector<std::unique_ptr<output::Output>>* outputs_;
  int64_t intervalSeconds_;
  Collect collect_;
  std::shared_ptr<Clock> clock_;
  int failures_ = 0;

  // The agent's figures (none until ReportTo), and the output each entry
  // of its outputs stands for.
  void noteSendFailed(const output::Output& o);
  void reportPass(Clock::TimePoint start, const collector::Metrics& metrics);
  // The queue figures of the outputs that report to the agent collector.
  void refreshQueueFigures();
  std::shared_ptr<collector::AgentFigures> figures_;
  std::vector<const output::Output*> figureOutputs_;
};

}  // namespace zavel::agent
