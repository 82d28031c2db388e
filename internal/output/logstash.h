#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/output.h"

namespace zavel::output {

// Builds the Logstash output; it is returned even when the first connection
// attempt fails (a later Send connects).
[[nodiscard]] std::unique_ptr<Output> NewLogstashOutput(std::shared_ptr<logger::Logger> log,
                                                        const config::LogstashConfig& cfg);

// The Logstash output from output.logstash, with its own "logstash-output"
// logger at the configured level.
[[nodiscard]] Result<std::unique_ptr<Output>> NewLogstashOutput(const config::Config& cfg, const Dependencies& deps);

}  // namespace zavel::output
