#pragma once

#include "internal/config/config.h"

namespace zavel::agent {

// Runs the agent with the command line; returns the process's exit status.
[[nodiscard]] int Main(int argc, char** argv);

// The configuration test (-test), after the configuration loaded: one pass
// at once with its documents on standard output, then a check of every
// enabled output without sending a metric, one line each. Logs on the
// console only, so no syslog daemon is needed; it warns what the start
// warns. With the delivery queue on, the queue is opened as the start opens
// it ("queue: ..." after the outputs). Returns the exit status: 0 when every
// check passed, 1 otherwise.
[[nodiscard]] int RunTestMode(const config::Config& cfg, const std::string& configPath, int cpus);

}  // namespace zavel::agent
