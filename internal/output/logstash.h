#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/net/net.h"
#include "internal/output/delivery.h"
#include "internal/output/output.h"

namespace zavel::output {

// Streams metric documents as JSON lines to a Logstash input over TCP, UDP
// or TLS, keeping one connection across passes. A lost connection is made
// again only at the start of a delivery, once a pause has passed that
// doubles with every failed reconnection (1 s up to 30 s) and is measured
// from the last successful connection. A delivery inside the pause fails at
// once rather than wait. Runs on its output's worker only (the delivery
// layer), one call at a time.
class LogstashOutput final : public Deliverer {
 public:
  // Tries the first connection; a failure is logged and left to a later
  // delivery. Deadlines are instants on clock, which must be the clock
  // dialer waits on.
  LogstashOutput(std::shared_ptr<logger::Logger> log, const config::LogstashConfig& cfg, std::shared_ptr<Clock> clock,
                 std::shared_ptr<net::Dialer> dialer);
  ~LogstashOutput() override;
  LogstashOutput(const LogstashOutput&) = delete;
  LogstashOutput& operator=(const LogstashOutput&) = delete;

  [[nodiscard]] std::string_view Display() const override { return "Logstash"; }

  // Marks the output disconnected and closes the connection, if any,
  // returning that close's result.
  Status Close() override;

  // Writes each document, in order, as its compact JSON and a line feed in
  // one write: over TCP and TLS one line of the stream, over UDP one
  // datagram. When the connection is lost it first reconnects, unless the
  // pause above has not passed yet.
  //
  // The status is the first failure, and ends the delivery there: no
  // connection ("failed to establish connection to Logstash: ...", the
  // pause included), a document of a live pass that could not be encoded
  // (the documents before it went), or a failed write or a peer that
  // refused or closed the connection, found before or after the writes
  // (the output is disconnected; the next delivery reconnects). Nothing is
  // tried again within a delivery.
  //
  // Undelivered: all documents when there is no connection or the peer
  // turns out to have refused or closed it after the writes (some may then
  // arrive twice); the failed one and those after it when a write fails
  // (it may have gone out in part); those after a document that could not
  // be encoded.
  //
  // A document too large for one datagram is logged and skipped, and the
  // others go out; it fails a live pass only when no document went out.
  // A replay writes no per-document INFO lines, and over UDP it pauses
  // briefly every few datagrams: a backlog sent back to back would overrun
  // the receiver's socket buffer.
  [[nodiscard]] Delivery Deliver(const DeliveryRequest& request) override;

  // timeout_seconds (a write's limit), or 10 s when there is none.
  [[nodiscard]] Clock::Duration PassLimit() const override;

  // Waits of dials and writes end once this descriptor is readable.
  void SetCancelFd(int fd) { cancelFd_ = fd; }

  // The pause the next failed reconnection is followed by.
  [[nodiscard]] Clock::Duration reconnectDelay() const { return reconnectDelay_; }

  // The connection made when the output was built, as the configuration
  // test reports it: no error while it stands (a TLS one after the
  // handshake and the certificate checks) and the peer has not refused it
  // since; otherwise why not.
  [[nodiscard]] Status StartupStatus();

 private:
  [[nodiscard]] Status connect();
  [[nodiscard]] Result<std::unique_ptr<net::Conn>> connectTLS(const std::string& address);
  [[nodiscard]] Result<std::unique_ptr<net::Conn>> connectPlain(const std::string& address);
  [[nodiscard]] bool isConnected();
  [[nodiscard]] Status ensureConnection();
  // Logs a failed write, marks the output disconnected and returns e.
  [[nodiscard]] Status writeFailed(const Error& e);
  // now + timeout_seconds on the output's clock.
  [[nodiscard]] Clock::TimePoint deadlineAfterTimeout() const;

  config::LogstashConfig config_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<net::Dialer> dialer_;
  std::unique_ptr<net::Conn> conn_;
  std::optional<Clock::TimePoint> lastConnectTime_;  // none before the first success
  Clock::Duration reconnectDelay_;
  Clock::Duration maxReconnectDelay_;
  int failedAttempts_ = 0;  // reconnections failed since the last success
  bool connected_ = false;
  std::string buf_;  // one document and its line feed, reused
  int cancelFd_ = -1;

  std::optional<Error> startError_;  // why the connection at build time failed
};

// The output with its logger, the "logstash" section, the clock and the
// dialer; built even when the first connection fails.
[[nodiscard]] std::unique_ptr<LogstashOutput> NewLogstashOutput(std::shared_ptr<logger::Logger> log,
                                                                const config::LogstashConfig& cfg,
                                                                std::shared_ptr<Clock> clock,
                                                                std::shared_ptr<net::Dialer> dialer);

// The Logstash output from output.logstash, with its own "logstash-output"
// logger at the configured level, the dependencies' clock and the host's
// sockets.
[[nodiscard]] Result<std::unique_ptr<Output>> NewLogstashOutput(const config::Config& cfg, const Dependencies& deps);

// The configuration test's check: one connection, over TLS with the
// handshake and the certificate checks when it is set.
[[nodiscard]] Result<std::string> CheckLogstash(const config::Config& cfg, const Dependencies& deps);

}  // namespace zavel::output
