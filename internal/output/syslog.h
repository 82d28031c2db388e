#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"
#include "internal/output/output.h"
#include "internal/syslog/syslog.h"

namespace zavel::output {

// Sends every metric document as one syslog message at severity
// informational under the metrics tag, so metric lines can be told apart
// from the agent's own log lines.
class SyslogOutput final : public Output {
 public:
  SyslogOutput(std::unique_ptr<syslog::Writer> writer, std::shared_ptr<logger::Logger> log)
      : writer_(std::move(writer)), log_(std::move(log)) {}

  [[nodiscard]] std::string_view Name() const override { return "syslog"; }
  // Closes only the channel; the output's own logger stays open.
  Status Close() override;
  // Stops at the first document that cannot be encoded or written, logs it
  // on the output's own logger and returns that error; the rest of the pass
  // is dropped and the next pass starts again from its first document. A
  // failed write has already been tried once more by the channel after a
  // reconnection. A document too large for the channel ("message too
  // long") is logged and skipped instead, and the walk goes on; it fails
  // the pass only when no document of the pass went out.
  [[nodiscard]] std::optional<Status> Send(const Pass& pass) override;

 private:
  std::unique_ptr<syslog::Writer> writer_;
  std::shared_ptr<logger::Logger> log_;
};

// Builds the syslog output with the metrics tag on the given sockets; an
// error when its logger or its channel cannot be opened.
[[nodiscard]] Result<std::unique_ptr<Output>> NewSyslogOutput(std::string_view tag, const Dependencies& deps);

// The syslog output from the configuration (log.metrics_tag).
[[nodiscard]] Result<std::unique_ptr<Output>> NewSyslogOutput(const config::Config& cfg, const Dependencies& deps);

// The configuration test's check: the first local socket that takes a
// connection.
[[nodiscard]] Result<std::string> CheckSyslog(const config::Config& cfg, const Dependencies& deps);

}  // namespace zavel::output
