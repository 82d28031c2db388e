#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/net/net.h"
#include "internal/output/output.h"
#include "internal/output/queued.h"

namespace zavel::output {

// Streams metric documents as JSON lines to a Logstash input over TCP, UDP
// or TLS, keeping one connection across passes. A lost connection is made
// again only at the start of a pass, once a pause has passed that doubles
// with every failed reconnection (1 s up to 30 s) and is measured from the
// last successful connection. A pass inside the pause fails at once rather
// than wait: the loop's other outputs must not wait for this peer.
class LogstashOutput final : public Output, public QueuedOutput {
 public:
  // Tries the first connection; a failure is logged and left to a later
  // Send. Deadlines are instants on clock, which must be the clock dialer
  // waits on.
  LogstashOutput(std::shared_ptr<logger::Logger> log, const config::LogstashConfig& cfg, std::shared_ptr<Clock> clock,
                 std::shared_ptr<net::Dialer> dialer);
  ~LogstashOutput() override;
  LogstashOutput(const LogstashOutput&) = delete;
  LogstashOutput& operator=(const LogstashOutput&) = delete;

  // Marks the output disconnected and closes the connection, if any,
  // returning that close's result.
  Status Close() override;

  // Writes each document of the snapshot, in walk order, as its compact
  // JSON and a line feed in one write: over TCP and TLS one line of the
  // stream, over UDP one datagram. When the connection is lost it first
  // reconnects, unless the pause above has not passed yet.
  //
  // An error is the pass's first failure, and ends the pass there: no
  // connection ("failed to establish connection to Logstash: ...", the
  // pause included), a document that cannot be encoded (the connection
  // stays up), or a failed write or a peer that refused or closed the
  // connection, found before or after the pass's writes (the output is
  // disconnected; the next Send reconnects). Nothing is retried within a
  // pass, not even the document whose write failed, and nothing is kept for
  // the next one: the loop only counts the failure.
  //
  // A document too large for one datagram is logged with its metric name
  // and size and skipped, and the walk goes on; it fails the pass only when
  // no document went out.
  //
  // With a queue (UseQueue), the documents of the pass that did not go out
  // are queued: all of them when there is no connection or the peer turns
  // out to have refused or closed it after the writes (some may then arrive
  // twice), the failed one and those after it when a write fails, and those
  // after a document that cannot be encoded.
  Status Send(const collector::Metrics& metrics) override;

  [[nodiscard]] std::string_view QueueName() const override { return "logstash"; }
  void UseQueue(std::unique_ptr<queue::Queue> q) override;
  // Writes the oldest queued documents as a pass does (reconnecting the
  // same way, without the per-document INFO lines), in the order they were
  // queued.
  void ReplayQueue(Clock::TimePoint deadline) override;
  [[nodiscard]] std::optional<QueueFigures> Figures() const override;

  // The pause the next failed reconnection is followed by.
  [[nodiscard]] Clock::Duration reconnectDelay();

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
  // Holds connMutex_.
  [[nodiscard]] Status writeFailed(const Error& e);
  // now + timeout_seconds on the output's clock.
  [[nodiscard]] Clock::TimePoint deadlineAfterTimeout() const;

  // Where one encoded document of the pass stands in pass_, and its time
  // stamp.
  struct DocSpan {
    size_t begin;
    size_t end;  // the line feed
    int64_t stampSeconds;
    std::string_view metric;  // into the pass's snapshot
  };
  [[nodiscard]] Status sendQueued(const collector::Metrics& metrics);
  // The pass's documents from position first on, except those skipped, into
  // the queue.
  void queueFrom(size_t first, const std::vector<size_t>& skipped = {});

  config::LogstashConfig config_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<net::Dialer> dialer_;
  std::unique_ptr<net::Conn> conn_;
  std::mutex connMutex_;
  std::optional<Clock::TimePoint> lastConnectTime_;  // none before the first success
  Clock::Duration reconnectDelay_;
  Clock::Duration maxReconnectDelay_;
  int failedAttempts_ = 0;  // reconnections failed since the last success
  bool connected_ = false;
  std::string buf_;  // one encoded document and its line feed, reused

  std::optional<Error> startError_;  // why the connection at build time failed
  std::unique_ptr<queue::Queue> queue_;
  std::string pass_;  // with a queue: the pass's documents, each with its line feed
  std::vector<DocSpan> spans_;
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

}  // namespace zavel::output
