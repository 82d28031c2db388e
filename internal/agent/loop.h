#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/collector/agent.h"
#include "internal/collector/collector.h"
#include "internal/common/clock.h"
#include "internal/logger/logger.h"
#include "internal/output/delivery.h"
#include "internal/output/live.h"
#include "internal/output/output.h"

namespace zavel::agent {

// One collection tick and its failure accounting, apart from the timers so
// that tests can drive it with their own clock and outputs.
//
// A pass is judged once every output has reported on it: local outputs as
// they write it, network outputs later, from their workers, through the
// outcome sink (whose descriptor the loop waits on). Passes are judged in
// the order they were collected.
class Runner {
 public:
  // One collection pass; it always gives a snapshot (a failed collector
  // only leaves its list empty).
  using Collect = std::function<collector::Metrics()>;

  // The clock times the pass and its delivery (monotonic).
  Runner(std::shared_ptr<logger::Logger> log, std::vector<std::unique_ptr<output::Output>>* outputs,
         int64_t intervalSeconds, Collect collect, std::shared_ptr<Clock> clock);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the network outputs' workers. Without it they deliver on the
  // loop's thread, one after another (tests).
  void Start();

  // Runs one pass and hands it to every output. Returns the exit status
  // when the failure counter passed its limits (the outputs are closed by
  // then).
  [[nodiscard]] std::optional<int> CollectionTick();

  // Readable when workers have posted outcomes for TakeOutcomes.
  [[nodiscard]] int OutcomeFd() const { return sink_.fd(); }
  // Takes the posted outcomes and judges the passes they complete; the
  // exit status as CollectionTick.
  [[nodiscard]] std::optional<int> TakeOutcomes();

  // Logs the agent's own resource figures at DEBUG.
  void ResourceTick();

  // Closes every output in order, logging each error.
  void CloseOutputs();

  // A reload, between two passes: next becomes the output list. It holds
  // the outputs kept from the current list (moved out of it, which leaves
  // their places empty) and new ones, not started. Every output still in
  // the current list is closed here; its queue, with what the close pushed
  // back into it, goes to the new output of the same name. Passes that a
  // closed output had not reported on count as kept (it had a queue) or
  // as let go untried (it had none). The exit status as CollectionTick.
  [[nodiscard]] std::optional<int> ReplaceOutputs(std::vector<std::unique_ptr<output::Output>> next);

  // A reload's new interval, for the timing rule.
  void SetInterval(int64_t seconds) { intervalSeconds_ = seconds; }

  [[nodiscard]] int failureCounter() const { return failures_; }
  // Passes handed over and not judged yet.
  [[nodiscard]] size_t pendingPasses() const { return pending_.size(); }

  // From now on every pass that is judged without an exit leaves its time,
  // its documents, the failure counter and each network output's failures
  // since this call in figures, for the agent collector to read in a later
  // pass.
  void ReportTo(std::shared_ptr<collector::AgentFigures> figures);

 private:
  struct Pending {
    uint64_t id;
    Clock::TimePoint start;       // of collection
    Clock::TimePoint sendStart;   // of delivery
    size_t total;                 // outputs the pass was handed to
    std::vector<size_t> waiting;  // the outputs (ids) that have not reported
    size_t failed = 0;            // outputs that neither delivered nor kept it
    size_t dropped = 0;           // outputs that let it go untried
    size_t delivered = 0;         // outputs that delivered it
    bool slow = false;            // an output took longer than twice the interval
    int64_t documents = 0;
  };
  void apply(const output::Outcome& o);
  [[nodiscard]] std::optional<int> judge();

  std::shared_ptr<logger::Logger> log_;
  std::vector<std::unique_ptr<output::Output>>* outputs_;
  int64_t intervalSeconds_;
  Collect collect_;
  std::shared_ptr<Clock> clock_;
  int failures_ = 0;
  output::OutcomeSink sink_;
  std::deque<Pending> pending_;
  uint64_t nextPass_ = 1;

  // Each output's id, which its outcomes carry: its place in the first
  // list, a fresh one for an output a reload added. outputAt_ holds the
  // output each id was given to, to know it again in a reload's list.
  void syncIds();
  [[nodiscard]] size_t placeOf(size_t id) const;
  std::vector<size_t> ids_;
  std::vector<const output::Output*> outputAt_;
  size_t nextId_ = 0;
  bool started_ = false;

  // The agent's figures (none until ReportTo), and which output each entry
  // of its outputs stands for (an id).
  void reportPass(const Pending& p);
  // The queue figures of the outputs that report to the agent collector.
  void refreshQueueFigures();
  std::shared_ptr<collector::AgentFigures> figures_;
  std::vector<size_t> figureOutputs_;
  // The same figures, live, for an output that serves them while the agent
  // runs; it stops reading the outputs before they close.
  std::shared_ptr<output::LiveFigures> live_;
};

}  // namespace zavel::agent
