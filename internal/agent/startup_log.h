#pragma once

// What the agent logs as it starts, before the first pass: shared by the
// daemon and the configuration test (-test).

#include <string>

#include "internal/config/config.h"
#include "internal/logger/logger.h"

namespace zavel::agent {

// "zavel-monitor <version> (commit <commit>, <build type> build)": what
// -version prints.
[[nodiscard]] std::string VersionText();

// Logs the build that runs, so that a fleet's logs tell which one runs where.
void LogVersion(logger::Logger& log);

// Logs what the agent is about to do: platform, enabled collectors and
// outputs (no password in clear), process and disk selection.
void LogStartupSummary(logger::Logger& log, const config::Config& cfg, int cpus);

// Warns about what loaded but is probably not meant: keys no section knows
// (with their paths) and a configuration that enables no collector.
void LogConfigurationWarnings(logger::Logger& log, const config::Config& cfg);

// Whether the configuration holds a credential: an Elasticsearch user name
// or password (in its fields or in an address), or names a client key file.
[[nodiscard]] bool HoldsSecrets(const config::Config& cfg);

// Warns about files that hold secrets and that users other than the owner
// may read: the configuration file when it HoldsSecrets, and a client key
// it names.
void LogSecretFileWarnings(logger::Logger& log, const config::Config& cfg, const std::string& configPath);

}  // namespace zavel::agent
