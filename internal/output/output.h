#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/syslog/syslog.h"

namespace zavel::config {
struct Config;
}
namespace zavel::logger {
class Logger;
}

namespace zavel::output {

// A destination for snapshots. The main loop calls Send once per pass on
// every output in list order, and Close once on each at the end; never two
// calls at once, and no Send after Close.
class Output {
 public:
  virtual ~Output() = default;
  // Releases the output's connection, if it has one. An error is only
  // logged ("Error closing output"); the other outputs are closed either way.
  [[nodiscard]] virtual Status Close() = 0;
  // Writes one metric document for every metric of the snapshot.
  //
  // An error means this output failed this pass: the loop logs it and goes
  // on with the next output, and a pass in which every output returned one
  // counts toward the failure counter that ends the agent. Nothing is kept
  // for later: the documents of a failed pass (those after the failure, or
  // the whole bulk body) are dropped, and the next pass sends only its own
  // snapshot. Only the Elasticsearch output tries a delivery again within the
  // pass (its attempts under one time limit); the others give up at the first
  // failure, apart from the syslog channel's single reconnection for a failed
  // write. Time counts too: a delivery (all the Sends of a pass) longer than
  // twice the interval adds to the same counter even when it succeeded.
  [[nodiscard]] virtual Status Send(const collector::Metrics& metrics) = 0;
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
};

// The shape of every output's factory. A factory logs its own settings lines
// (DEBUG), its success and its failure on deps.initLog; a failure leaves the
// output out of the set.
using Factory = Result<std::unique_ptr<Output>> (*)(const config::Config& cfg, const Dependencies& deps);

// Loggers and outputs on the given syslog sockets, the system clock; initLog
// is left empty (InitOutputs creates "output-init" then).
[[nodiscard]] Dependencies DependenciesFor(std::vector<syslog::SocketAddress> syslogSockets);

// DependenciesFor the host's fixed list of syslog sockets.
[[nodiscard]] Dependencies DefaultDependencies();

// Builds the enabled outputs in the order stdout, Elasticsearch, syslog,
// Logstash. Never fails: an output that cannot be built is logged and left
// out, so the list may be empty.
[[nodiscard]] std::vector<std::unique_ptr<Output>> InitOutputs(const config::Config& cfg, Dependencies deps);

}  // namespace zavel::output
