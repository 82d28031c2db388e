#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/syslog/syslog.h"

namespace zavel::config {
struct Config;
struct QueueConfig;
}  // namespace zavel::config
namespace zavel::logger {
class Logger;
}

namespace zavel::queue {
class Queue;
}

namespace zavel::output {

class EncodedPass;
class LiveFigures;
class OutcomeSink;

// One pass as the loop hands it to every output: the snapshot (valid only
// during the call) and its compact documents, encoded once, by the first
// output that asks, and shared from then on. An output that writes its own
// way (standard output) never makes it, so a pass with no other output
// holds no encoded copy.
class Pass {
 public:
  // wallSeconds: the pass's instant, which names its daily index.
  Pass(uint64_t id, const collector::Metrics& metrics, int64_t wallSeconds)
      : id(id), metrics(metrics), wallSeconds_(wallSeconds) {}
  // A pass already encoded.
  Pass(uint64_t id, const collector::Metrics& metrics, std::shared_ptr<const EncodedPass> encoded);

  // The compact documents; made on the first call. Not thread-safe: the
  // loop's thread hands the result on.
  [[nodiscard]] const std::shared_ptr<const EncodedPass>& Encoded() const;

  uint64_t id = 0;
  const collector::Metrics& metrics;

 private:
  int64_t wallSeconds_ = 0;
  mutable std::shared_ptr<const EncodedPass> encoded_;
};

// An output's queue in figures, cheap to read from any thread.
struct QueueFigures {
  uint64_t documents = 0;  // waiting for delivery
  // Lost since start: the oldest dropped at the size bound, documents that
  // could not be written (a full disk), damaged records skipped.
  uint64_t dropped = 0;
};

// A destination for snapshots. The loop calls Send once per pass on every
// output in list order and Close once on each at the end, all from the
// loop's thread; no Send after Close.
//
// A local output (standard output, syslog) writes the pass during Send and
// returns how it went. A network output (Elasticsearch, Logstash) is a
// DeliveringOutput: Send only hands the pass to the output's own worker and
// returns nothing; the outcome reaches the loop later through the sink
// given to Start. So one peer's bad day never holds up the loop or the
// other outputs.
//
// A failed pass counts toward the failure counter that ends the agent only
// when no output delivered it (nor kept it in its queue); a delivery longer
// than twice the interval counts too, even when it succeeded.
class Output {
 public:
  virtual ~Output() = default;
  // "stdout", "elasticsearch", "syslog", "logstash".
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // A network output: its failures are counted apart in the agent's figures.
  [[nodiscard]] virtual bool Networked() const { return false; }
  // Whether the output can keep what it did not deliver in a queue.
  [[nodiscard]] virtual bool CanQueue() const { return false; }
  // From now on, what the output does not deliver goes to q. Only for an
  // output that CanQueue, before Start.
  virtual void UseQueue(std::unique_ptr<queue::Queue> q) { (void)q; }
  // The queue could not be opened at start (why, as logged): the output
  // runs without one and calls open before each pass until it gives one.
  // Only for an output that CanQueue, before Start.
  virtual void UseQueueLater(const std::function<Result<std::unique_ptr<queue::Queue>>()>& open, const Error& why) {
    (void)open;
    (void)why;
  }
  // After Close: gives up the queue (with what Close pushed back into it),
  // for the output that takes this one's place on a reload. None without
  // one.
  [[nodiscard]] virtual std::unique_ptr<queue::Queue> TakeQueue();
  // Starts the output's worker, which posts each pass's outcome to sink
  // under the output's place in the list. Nothing for a local output.
  virtual void Start(OutcomeSink& sink, size_t index) {
    (void)sink;
    (void)index;
  }
  // Writes or hands over one pass. The outcome, or none when it comes
  // later through the sink.
  [[nodiscard]] virtual std::optional<Status> Send(const Pass& pass) = 0;
  // Releases the output's connection, if it has one; a network output first
  // stops its worker (see DeliveringOutput). An error is only logged
  // ("Error closing output"); the other outputs are closed either way.
  [[nodiscard]] virtual Status Close() = 0;
  // The queue's figures; none without a queue. Any thread may ask.
  [[nodiscard]] virtual std::optional<QueueFigures> Figures() const { return std::nullopt; }
  // The loop's own figures, live, for an output that serves them (the
  // scrape endpoint); given once, before the first pass.
  virtual void Observe(const std::shared_ptr<const LiveFigures>& figures) { (void)figures; }
};

// What every output factory is built with besides the configuration. Tests
// fill it with their own sockets, loggers and clock; the agent with the
// real ones (DefaultDependencies).
struct Dependencies {
  // Creates an output's own logger (tag, level text, console switch) on the
  // syslog sockets below.
  std::function<Result<std::shared_ptr<logger::Logger>>(std::string_view tag, std::string_view level, bool console)>
      newLogger;
  // The logger that reports the building of the outputs ("output-init"); each
  // factory logs its own settings lines to it at DEBUG.
  std::shared_ptr<logger::Logger> initLog;
  // Candidate sockets of the local syslog daemon (the system's fixed list by
  // default).
  std::vector<syslog::SocketAddress> syslogSockets;
  std::shared_ptr<Clock> clock;
  // Turns readable when the agent is asked to stop (-1: never): the
  // start-up checks of the outputs give up their waits then.
  int stopFd = -1;
};

// The shape of every output's factory. A factory logs its own settings lines
// (DEBUG), its success and its failure on deps.initLog; a failure leaves the
// output out of the set.
using Factory = Result<std::unique_ptr<Output>> (*)(const config::Config& cfg, const Dependencies& deps);

// Everything the agent knows of one output, one row per output: a new
// output is its own files, one row in OutputRows and its configuration
// section.
struct OutputRow {
  std::string_view name;  // "stdout", "elasticsearch", "syslog", "logstash", "prometheus"
  // Delivers on a worker of its own; its failures and queue figures show in
  // the agent's document.
  bool networked;
  bool (*enabled)(const config::Config&);
  Factory factory;
  // Its entry in the start-up summary's "Enabled outputs" (no password in
  // clear).
  std::string (*summary)(const config::Config&);
  // The configuration test's check, without sending a metric: what was
  // found, or why it failed.
  Result<std::string> (*check)(const config::Config&, const Dependencies&);
};

// The rows in the order the outputs are built, summarised, checked and sent
// to.
[[nodiscard]] std::span<const OutputRow> OutputRows();

// Loggers and outputs on the given syslog sockets, the system clock; initLog
// is left empty (InitOutputs creates "output-init" then).
[[nodiscard]] Dependencies DependenciesFor(std::vector<syslog::SocketAddress> syslogSockets);

// DependenciesFor the host's fixed list of syslog sockets.
[[nodiscard]] Dependencies DefaultDependencies();

// Builds the enabled outputs in the order stdout, Elasticsearch, syslog,
// Logstash, Prometheus. Never fails: an output that cannot be built is logged and left
// out, so the list may be empty.
[[nodiscard]] std::vector<std::unique_ptr<Output>> InitOutputs(const config::Config& cfg, Dependencies deps);

// Creates the queue directory and opens <directory>/<name>.db for every
// output in the list that can keep a queue. A store another agent holds is
// the one error returned: two agents would deliver the same documents, so
// the agent stops at start. Any other failure (a full disk, a directory
// that cannot be made, a file that is not safe to use) is logged at ERROR
// and the output runs without its queue, trying again each pass: the host
// keeps reporting while the queue cannot be kept. A directory that group or
// others may list is a WARN.
[[nodiscard]] Status OpenQueues(std::span<const std::unique_ptr<Output>> outputs, const config::QueueConfig& cfg,
                                logger::Logger& log);

}  // namespace zavel::output
