#pragma once

// The outputs as seen from outside the main loop: the configuration test's
// check of each enabled output, and the names the agent's own figures give
// the network outputs.

#include <optional>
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

// The delivery queue as the start would open it (only when it is on).
struct QueueCheck {
  std::string summary;                // the directory, each file and what it holds, the free space
  size_t files = 0;                   // queue files opened or held by a running agent
  std::optional<uint64_t> freeBytes;  // on the directory's file system, for an unprivileged user
};

// Opens the queue of every enabled output that keeps one, in the directory
// the start would create, and closes it again: a directory that cannot be
// created, a file that cannot be written or a disk too full for the first
// write fail here as they would fail the start. A file held by the agent
// that runs now is no failure: the agent a restart starts would get it.
[[nodiscard]] Result<QueueCheck> CheckQueue(const config::Config& cfg);

}  // namespace zavel::output
