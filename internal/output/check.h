#pragma once

// The outputs as seen from outside the main loop: the configuration test's
// check of each enabled output, and the names the agent's own figures give
// the network outputs.

#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/output/output.h"

namespace zavel::output {

// One output's check: its name ("stdout", "elasticsearch", "syslog",
// "logstash") and what was found, or why the check failed.
struct OutputCheck {
  std::string output;
  Result<std::string> result;
};

// Checks every enabled output the way it starts, in the order the outputs
// are built, without sending a metric: stdout has nothing to check;
// Elasticsearch asks GET / and fails on an answer that is not 2xx;
// syslog looks for the first local socket that takes a connection;
// Logstash connects, over TLS with the handshake and the certificate checks
// when it is set. The outputs' own loggers come from deps.newLogger.
[[nodiscard]] std::vector<OutputCheck> CheckOutputs(const config::Config& cfg, const Dependencies& deps);

}  // namespace zavel::output
