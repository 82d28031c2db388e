#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/logger/logger.h"

namespace zavel::agent {

// Runs the agent with the command line; returns the process's exit status.
[[nodiscard]] int Main(int argc, char** argv);

// Logs what the agent is about to do: platform, enabled collectors and
// outputs (no password in clear), process and disk selection.
void LogStartupSummary(logger::Logger& log, const config::Config& cfg, int cpus);

// Warns about what loaded but is probably not meant: keys no section knows
// (with their paths) and a configuration that enables no collector.
void LogConfigurationWarnings(logger::Logger& log, const config::Config& cfg);

// Warns about files that hold secrets and that users other than the owner
// may read: the configuration file (passwords) and a client key it names.
void LogSecretFileWarnings(logger::Logger& log, const config::Config& cfg, const std::string& configPath);

// Logical CPUs this process may run on (at least 1).
[[nodiscard]] int UsableCPUs();

// The configuration test (-test), after the configuration loaded: one pass
// at once with its documents on standard output, then a check of every
// enabled output without sending a metric, one line each. Logs on the
// console only, so no syslog daemon is needed. Returns the exit status: 0
// when every check passed, 1 otherwise.
[[nodiscard]] int RunTestMode(const config::Config& cfg, int cpus);

}  // namespace zavel::agent
