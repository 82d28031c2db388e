#pragma once

// The Logstash output's parts, for tests: the output type itself, its
// connection and the clock its reconnection pause is measured on.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/output.h"

namespace zavel::output {

namespace detail {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// Measures and waits out the reconnection pause. Tests pass a fake one so the
// pause arithmetic runs without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual SteadyTime Now() = 0;
  virtual void Sleep(SteadyDuration d) = 0;
};

// The monotonic clock and a real sleep.
[[nodiscard]] std::shared_ptr<Clock> SystemClock();

// One open connection to the peer: a TCP stream, a connected UDP socket or
// TLS over TCP. Deadlines are on the real monotonic clock.
class Conn {
 public:
  virtual ~Conn() = default;
  [[nodiscard]] virtual Status SetWriteDeadline(SteadyTime deadline) = 0;
  // Hands all of data to the connection (one datagram over UDP), or fails
  // once the deadline has passed.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

}  // namespace detail

// Streams metric documents as JSON lines to a Logstash input, keeping one
// connection across passes and reconnecting at the start of a pass.
class LogstashOutput final : public Output {
 public:
  // Tries the first connection; a failure is logged and left to a later Send.
  LogstashOutput(std::shared_ptr<logger::Logger> log, const config::LogstashConfig& cfg,
                 std::shared_ptr<detail::Clock> clock);
  ~LogstashOutput() override;
  LogstashOutput(const LogstashOutput&) = delete;
  LogstashOutput& operator=(const LogstashOutput&) = delete;

  Status Close() override;
  Status Send(const collector::Metrics& metrics) override;

  // The pause the next failed reconnection is followed by.
  [[nodiscard]] detail::SteadyDuration reconnectDelay();

 private:
  [[nodiscard]] Status connect();
  [[nodiscard]] Result<std::unique_ptr<detail::Conn>> connectTLS(const std::string& address);
  [[nodiscard]] Result<std::unique_ptr<detail::Conn>> connectPlain(const std::string& address);
  [[nodiscard]] bool isConnected();
  [[nodiscard]] Status ensureConnection();

  config::LogstashConfig config_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<detail::Clock> clock_;
  std::unique_ptr<detail::Conn> conn_;
  std::mutex connMutex_;
  std::optional<detail::SteadyTime> lastConnectTime_;  // none before the first success
  detail::SteadyDuration reconnectDelay_;
  detail::SteadyDuration maxReconnectDelay_;
  bool connected_ = false;
  std::string buf_;  // one encoded document and its line feed, reused
};

// NewLogstashOutput with the clock given.
[[nodiscard]] std::unique_ptr<LogstashOutput> NewLogstashOutput(std::shared_ptr<logger::Logger> log,
                                                                const config::LogstashConfig& cfg,
                                                                std::shared_ptr<detail::Clock> clock);

}  // namespace zavel::output
