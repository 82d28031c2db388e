#include "internal/output/logstash.h"

#include <algorithm>
#include <chrono>
#include <ratio>
#include <utility>

#include "internal/common/format.h"
#include "internal/common/io.h"
#include "internal/net/tls.h"
#include "internal/output/document.h"

namespace zavel::output {

namespace {

// A timeout_seconds past this is no practical limit (~136 years).
constexpr int64_t kMaxTimeoutSeconds = int64_t{1} << 32;

// Why no reconnection is tried yet: "reconnection paused for 3.2 s more
// after 4 failed attempts". The time is rounded up, so it never reads 0.0.
std::string pausedText(Clock::Duration left, int failedAttempts) {
  using Tenths = std::chrono::duration<int64_t, std::deci>;
  const double seconds = static_cast<double>(std::chrono::ceil<Tenths>(left).count()) / 10;
  if (failedAttempts == 0) {
    return fmt::format("reconnection paused for {:.1f} s more after the connection was lost", seconds);
  }
  return fmt::format("reconnection paused for {:.1f} s more after {} failed attempt{}", seconds, failedAttempts,
                     failedAttempts == 1 ? "" : "s");
}

// Tells at start which of the section's TLS files cannot be read; without
// this an operator learns of it only from each connection attempt.
void reportUnreadableFiles(const config::LogstashConfig& ls, logger::Logger& log) {
  if (!ls.EnableTLS) return;
  const std::pair<const char*, const std::string*> files[] = {
      {"ca_file", &ls.CAFile}, {"cert_file", &ls.CertFile}, {"key_file", &ls.KeyFile}};
  for (const auto& [key, path] : files) {
    if (path->empty()) continue;
    if (auto pem = net::ReadPEMFile(*path); !pem) log.Error("Cannot read Logstash {}: {}", key, pem.error().message());
  }
}

}  // namespace

LogstashOutput::LogstashOutput(std::shared_ptr<logger::Logger> log, const config::LogstashConfig& cfg,
                               std::shared_ptr<Clock> clock, std::shared_ptr<net::Dialer> dialer)
    : config_(cfg),
      log_(std::move(log)),
      clock_(std::move(clock)),
      dialer_(std::move(dialer)),
      reconnectDelay_(std::chrono::seconds(1)),
      maxReconnectDelay_(std::chrono::seconds(30)) {
  if (auto st = connect(); !st) {
    startError_ = st.error();
    log_->Warn("Initial connection to Logstash failed: {}. Will retry automatically.", st.error().message());
  }
}

LogstashOutput::~LogstashOutput() = default;

Clock::Duration LogstashOutput::reconnectDelay() {
  std::lock_guard lock(connMutex_);
  return reconnectDelay_;
}

Clock::TimePoint LogstashOutput::deadlineAfterTimeout() const {
  const Clock::TimePoint now = clock_->Now();
  if (config_.Timeout <= 0) return now;
  if (config_.Timeout >= kMaxTimeoutSeconds) return kNoDeadline;
  return now + std::chrono::seconds(config_.Timeout);
}

Status LogstashOutput::connect() {
  std::lock_guard lock(connMutex_);
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
    connected_ = false;
  }

  std::string host = config_.Host;
  for (std::string_view prefix : {"http://", "https://"}) {
    if (host.starts_with(prefix)) {
      std::string stripped = host.substr(prefix.size());
      log_->Debug("Stripping protocol prefix from host: {} -> {}", host, stripped);
      host = std::move(stripped);
      break;
    }
  }
  const std::string address = fmt::format("{}:{}", host, config_.Port);

  auto conn = config_.EnableTLS ? connectTLS(address) : connectPlain(address);
  if (!conn) {
    log_->Error("Failed to connect to Logstash at {}: {}", address, conn.error().message());
    return Fail(conn.error());
  }
  if (config_.EnableTLS && !config_.CertFile.empty() && !config_.KeyFile.empty()) {
    log_->Debug("Using client certificate authentication (mutual TLS)");
  }
  conn_ = std::move(*conn);
  connected_ = true;
  lastConnectTime_ = clock_->Now();
  reconnectDelay_ = std::chrono::seconds(1);
  failedAttempts_ = 0;
  log_->Info("Connected to Logstash at {} over {}{}", address, config_.Protocol, config_.EnableTLS ? "+tls" : "");
  return {};
}

Result<std::unique_ptr<net::Conn>> LogstashOutput::connectPlain(const std::string& address) {
  // Any protocol but "udp", the empty one included, is TCP.
  const net::Network network = config_.Protocol == "udp" ? net::Network::UDP : net::Network::TCP;
  return dialer_->Dial(network, address, nullptr, config_.Timeout > 0 ? deadlineAfterTimeout() : kNoDeadline);
}

Result<std::unique_ptr<net::Conn>> LogstashOutput::connectTLS(const std::string& address) {
  if (config_.Protocol == "udp") return Fail("TLS is not supported with UDP protocol", ErrorCode::InvalidInput);
  // Dialling and the handshake share one time limit, counted from here.
  const Clock::TimePoint deadline = config_.Timeout > 0 ? deadlineAfterTimeout() : kNoDeadline;

  auto tls = net::TLSClientConfig::New(config_.SkipVerify);
  if (!tls) return Fail(tls.error());
  if (!config_.CertFile.empty() && !config_.KeyFile.empty()) {
    if (auto st = tls->UseClientCertificate(config_.CertFile, config_.KeyFile); !st) {
      log_->Error("Failed to load client certificate: {}", st.error().message());
      return Fail(st.error());
    }
  }
  if (!config_.CAFile.empty()) {
    auto pem = net::ReadPEMFile(config_.CAFile);
    if (!pem) {
      log_->Error("Failed to read CA certificate: {}", pem.error().message());
      return Fail(pem.error());
    }
    if (auto st = tls->TrustOnly(*pem); !st) return Fail(st.error());
  } else if (auto st = tls->TrustSystemAuthorities(); !st) {
    return Fail(st.error());
  }
  return dialer_->Dial(net::Network::TCP, address, &*tls, deadline);
}

bool LogstashOutput::isConnected() {
  std::lock_guard lock(connMutex_);
  if (!connected_ || !conn_) return false;
  log_->Debug("Connection check: connected={}, conn exists={}", FormatBool(true), FormatBool(true));
  return true;
}

Status LogstashOutput::ensureConnection() {
  if (isConnected()) return {};

  std::optional<Clock::TimePoint> last;
  Clock::Duration delay;
  int failedAttempts = 0;
  {
    std::lock_guard lock(connMutex_);
    last = lastConnectTime_;
    delay = reconnectDelay_;
    failedAttempts = failedAttempts_;
  }
  // Measured from the last successful connection: a connection that broke
  // long after it was made is retried at once. The pause is not waited out
  // here: the pass fails at once, so that the other outputs' deliveries and
  // the loop's timing never wait for this peer.
  if (last) {
    const Clock::Duration elapsed = clock_->Now() - *last;
    if (elapsed < delay) return Fail(pausedText(delay - elapsed, failedAttempts), ErrorCode::Unavailable);
  }

  log_->Debug("Connection lost, attempting to reconnect...");
  if (auto st = connect(); !st) {
    Clock::Duration next;
    {
      std::lock_guard lock(connMutex_);
      reconnectDelay_ = std::min(reconnectDelay_ * 2, maxReconnectDelay_);
      next = reconnectDelay_;
      ++failedAttempts_;
    }
    log_->Debug("Reconnection failed, next attempt in {}s",
                std::chrono::duration_cast<std::chrono::seconds>(next).count());
    return st;
  }
  log_->Info("Successfully reconnected to Logstash");
  return {};
}

Status LogstashOutput::writeFailed(const Error& e) {
  log_->Error("Failed to send metric to Logstash: {}", e.message());
  // The connection stays open until the next connect replaces it.
  connected_ = false;
  return Fail(e);
}

Status LogstashOutput::Send(const collector::Metrics& metrics) {
  if (queue_) return sendQueued(metrics);
  if (auto st = ensureConnection(); !st) {
    return Fail(st.error().wrap("failed to establish connection to Logstash"));
  }
  std::lock_guard lock(connMutex_);
  if (!conn_) return Fail("failed to establish connection to Logstash: no connection", ErrorCode::Closed);
  // A peer that refused us or went away since the last pass would take
  // this pass's writes and drop them.
  if (auto st = conn_->CheckPeer(); !st) return writeFailed(st.error());

  Status result;
  int logged = 0;
  size_t sent = 0;
  std::optional<Error> tooLarge;
  WalkDocuments(metrics, [&](const DocumentView& doc) {
    buf_.clear();
    if (auto st = AppendDocument(buf_, doc); !st) {
      log_->Error("Failed to marshal metric data: {}", st.error().message());
      result = Fail(st.error());
      return false;
    }
    if (logged < 5) {
      log_->Info("DEBUG: Sending to Logstash: {}", buf_);
      log_->Info("DEBUG: Data length: {} bytes", buf_.size());
      ++logged;
    }
    if (auto st = conn_->SetWriteDeadline(deadlineAfterTimeout()); !st) {
      log_->Warn("Failed to set write deadline: {}", st.error().message());
    }
    buf_.push_back('\n');
    if (auto st = conn_->Write(buf_); !st) {
      // A document larger than one datagram can carry never will be: it
      // is skipped, and the documents after it go out.
      if (st.error().Is(ErrorCode::TooLarge)) {
        log_->Error("Skipped a metric document too large for Logstash: metric {:?}, {} bytes: {}", doc.metric,
                    buf_.size() - 1, st.error().message());
        if (!tooLarge) tooLarge = st.error();
        return true;
      }
      result = writeFailed(st.error());
      return false;
    }
    ++sent;
    return true;
  });
  if (!result) return result;
  // Writes into a connection the peer has just refused succeed locally.
  if (auto st = conn_->CheckPeer(); !st) return writeFailed(st.error());
  // Skipped documents fail the pass only when nothing else went out.
  if (tooLarge && sent == 0) return Fail(*tooLarge);
  return {};
}

Status LogstashOutput::Close() {
  std::lock_guard lock(connMutex_);
  connected_ = false;
  if (conn_) return conn_->Close();
  return {};
}

// ---- the delivery queue (opt-in) ----

void LogstashOutput::UseQueue(std::unique_ptr<queue::Queue> q) {
  queue_ = std::move(q);
  detail::AnnounceQueue(*queue_, *log_, "Logstash");
}

std::optional<QueueFigures> LogstashOutput::Figures() const { return detail::FiguresOf(queue_.get(), QueueName()); }

void LogstashOutput::queueFrom(size_t first, const std::vector<size_t>& skipped) {
  std::vector<queue::Record> records;
  records.reserve(spans_.size() - std::min(first, spans_.size()));
  for (size_t i = first; i < spans_.size(); ++i) {
    if (std::find(skipped.begin(), skipped.end(), i) != skipped.end()) continue;
    const DocSpan& d = spans_[i];
    records.push_back(queue::Record{d.stampSeconds, std::string_view(pass_).substr(d.begin, d.end - d.begin)});
  }
  detail::QueueUndelivered(*queue_, records, *log_, "Logstash");
}

Status LogstashOutput::sendQueued(const collector::Metrics& metrics) {
  // The whole pass is encoded first, so that what does not go out can be
  // queued. A document that cannot be encoded ends the pass there, as
  // without a queue; those after it are queued.
  pass_.clear();
  spans_.clear();
  std::optional<Error> marshal;
  size_t sendable = 0;
  WalkDocuments(metrics, [&](const DocumentView& doc) {
    const size_t begin = pass_.size();
    if (auto st = AppendDocument(pass_, doc); !st) {
      if (!marshal) {
        marshal = st.error();
        sendable = spans_.size();
      }
      return true;
    }
    spans_.push_back(DocSpan{begin, pass_.size(), doc.timestamp != nullptr ? doc.timestamp->seconds : 0, doc.metric});
    pass_.push_back('\n');
    return true;
  });
  if (!marshal) sendable = spans_.size();

  if (auto st = ensureConnection(); !st) {
    queueFrom(0);
    return Fail(st.error().wrap("failed to establish connection to Logstash"));
  }
  std::lock_guard lock(connMutex_);
  if (!conn_) {
    queueFrom(0);
    return Fail("failed to establish connection to Logstash: no connection", ErrorCode::Closed);
  }
  if (auto st = conn_->CheckPeer(); !st) {
    auto failed = writeFailed(st.error());
    queueFrom(0);
    return failed;
  }

  int logged = 0;
  size_t sent = 0;
  std::optional<Error> tooLarge;
  std::vector<size_t> skipped;
  for (size_t i = 0; i < sendable; ++i) {
    const DocSpan& d = spans_[i];
    const std::string_view text = std::string_view(pass_).substr(d.begin, d.end - d.begin);
    if (logged < 5) {
      log_->Info("DEBUG: Sending to Logstash: {}", text);
      log_->Info("DEBUG: Data length: {} bytes", text.size());
      ++logged;
    }
    if (auto st = conn_->SetWriteDeadline(deadlineAfterTimeout()); !st) {
      log_->Warn("Failed to set write deadline: {}", st.error().message());
    }
    if (auto st = conn_->Write(std::string_view(pass_).substr(d.begin, d.end - d.begin + 1)); !st) {
      if (st.error().Is(ErrorCode::TooLarge)) {
        log_->Error("Skipped a metric document too large for Logstash: metric {:?}, {} bytes: {}", d.metric,
                    text.size(), st.error().message());
        if (!tooLarge) tooLarge = st.error();
        skipped.push_back(i);
        continue;
      }
      // The failed document may have gone out in part: it is sent again
      // whole.
      auto failed = writeFailed(st.error());
      queueFrom(i, skipped);
      return failed;
    }
    ++sent;
  }
  if (marshal) {
    log_->Error("Failed to marshal metric data: {}", marshal->message());
    queueFrom(sendable);
    return Fail(*marshal);
  }
  // Writes into a connection the peer has just refused succeed locally: what
  // it took is unknown, so the whole pass is sent again.
  if (auto st = conn_->CheckPeer(); !st) {
    auto failed = writeFailed(st.error());
    queueFrom(0, skipped);
    return failed;
  }
  if (tooLarge && sent == 0) return Fail(*tooLarge);
  return {};
}

void LogstashOutput::ReplayQueue(Clock::TimePoint deadline) {
  if (!queue_ || queue_->Documents() == 0) return;
  auto report = [&](uint64_t delivered, const std::optional<std::string>& stopped) {
    if (delivered > 0) {
      log_->Info("Delivered {} queued documents to Logstash ({} still waiting)", delivered, queue_->Documents());
    }
    if (stopped) {
      log_->Warn("Delivering queued documents to Logstash stopped: {} ({} still waiting)", *stopped,
                 queue_->Documents());
    }
  };
  if (auto st = ensureConnection(); !st) {
    report(0, st.error().wrap("failed to establish connection to Logstash").message());
    return;
  }
  std::lock_guard lock(connMutex_);
  if (!conn_) return;
  uint64_t delivered = 0;
  std::optional<std::string> stopped;
  // A stop ends the replay between two requests; what is left stays queued.
  while (queue_->Documents() > 0 && clock_->Now() < deadline && !StopRequested()) {
    auto batch = queue_->Peek(detail::kReplayDocuments, detail::kReplayBytes);
    detail::ReportQueueDamage(*queue_, batch ? batch->damaged : 0, *log_, "Logstash");
    if (!batch) {
      stopped = batch.error().message();
      break;
    }
    if (batch->records.empty()) {
      if (batch->damaged > 0) continue;
      break;
    }
    std::vector<int64_t> done;
    done.reserve(batch->records.size());
    bool failed = false;
    for (const auto& r : batch->records) {
      if (clock_->Now() >= deadline) break;
      if (auto st = conn_->SetWriteDeadline(deadlineAfterTimeout()); !st) {
        log_->Warn("Failed to set write deadline: {}", st.error().message());
      }
      buf_.assign(r.document);
      buf_.push_back('\n');
      if (auto st = conn_->Write(buf_); !st) {
        if (st.error().Is(ErrorCode::TooLarge)) {
          // It will never fit: it leaves the queue.
          log_->Error("Skipped a metric document too large for Logstash: {} bytes: {}", r.document.size(),
                      st.error().message());
          done.push_back(r.seq);
          continue;
        }
        (void)writeFailed(st.error());
        stopped = st.error().message();
        failed = true;
        break;
      }
      done.push_back(r.seq);
    }
    if (!failed) {
      if (auto st = conn_->CheckPeer(); !st) {
        // What the peer took is unknown: the batch stays, at least once.
        (void)writeFailed(st.error());
        stopped = st.error().message();
        done.clear();
        failed = true;
      }
    }
    if (auto st = queue_->Remove(done); !st) {
      detail::ReportQueueDamage(*queue_, 0, *log_, "Logstash");
      log_->Error("Failed to remove {} delivered documents from the queue for Logstash: {}", done.size(),
                  st.error().message());
      break;
    }
    delivered += done.size();
    if (failed) break;
  }
  report(delivered, stopped);
}

std::unique_ptr<LogstashOutput> NewLogstashOutput(std::shared_ptr<logger::Logger> log,
                                                  const config::LogstashConfig& cfg, std::shared_ptr<Clock> clock,
                                                  std::shared_ptr<net::Dialer> dialer) {
  return std::make_unique<LogstashOutput>(std::move(log), cfg, std::move(clock), std::move(dialer));
}

Result<std::unique_ptr<Output>> NewLogstashOutput(const config::Config& cfg, const Dependencies& deps) {
  const auto& ls = cfg.Output.Logstash;
  auto& log = *deps.initLog;
  log.Debug("Configuring Logstash output:");
  log.Debug("  - Host: {}", ls.Host);
  log.Debug("  - Port: {}", ls.Port);
  log.Debug("  - Protocol: {}", ls.Protocol);
  log.Debug("  - Timeout: {} seconds", ls.Timeout);
  log.Debug("  - TLS Enabled: {}", FormatBool(ls.EnableTLS));
  if (ls.EnableTLS) log.Debug("  - Client Certificate Auth: {}", ls.CertFile);
  auto lsLog = deps.newLogger("logstash-output", cfg.Log.Level, cfg.Log.ToConsole);
  if (!lsLog) {
    log.Error("Failed to create logger for Logstash output: {}", lsLog.error().message());
    return Fail(lsLog.error());
  }
  reportUnreadableFiles(ls, log);
  const std::shared_ptr<Clock> clock = deps.clock ? deps.clock : SystemClock();
  std::unique_ptr<Output> o = NewLogstashOutput(*lsLog, ls, clock, net::NewDialer(clock));
  log.Info("Successfully initialized Logstash output");
  return o;
}

Status LogstashOutput::StartupStatus() {
  if (startError_) return Fail(*startError_);
  std::lock_guard lock(connMutex_);
  if (!conn_) return Fail("no connection", ErrorCode::Closed);
  return conn_->CheckPeer();
}

}  // namespace zavel::output
