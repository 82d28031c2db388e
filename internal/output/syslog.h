#pragma once

#include <memory>
#include <string_view>

#include "internal/output/output.h"

namespace zavel::output {

// Builds the syslog output with the metrics tag; an error when its logger or
// its channel cannot be opened.
[[nodiscard]] Result<std::unique_ptr<Output>> NewSyslogOutput(std::string_view tag);

}  // namespace zavel::output
