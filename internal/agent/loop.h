#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
};

// The number of the agent's live threads (at least 1).
[[nodiscard]] int LiveThreads();
// Heap bytes in use, from the allocator.
[[nodiscard]] double HeapInUseBytes();

}  // namespace zavel::agent
