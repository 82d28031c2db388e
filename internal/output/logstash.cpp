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

Clock::TimePoint LogstashOutput::deadlineAfterTimeout() const {
  const Clock::TimePoint now = clock_->Now();
  if (config_.Timeout <= 0) return now;
  if (config_.Timeout >= kMaxTimeoutSeconds) return kNoDeadline;
  return now + std::chrono::seconds(config_.Timeout);
}

Status LogstashOutput::connect() {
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
  if (!connected_ || !conn_) return false;
  log_->Debug("Connection check: connected={}, conn exists={}", FormatBool(true), FormatBool(true));
  return true;
}

Status LogstashOutput::ensureConnection() {
  if (isConnected()) return {};

  const std::optional<Clock::TimePoint> last = lastConnectTime_;
  const Clock::Duration delay = reconnectDelay_;
  const int failedAttempts = failedAttempts_;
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
    reconnectDelay_ = std::min(reconnectDelay_ * 2, maxReconnectDelay_);
    const Clock::Duration next = reconnectDelay_;
    ++failedAttempts_;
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

namespace {

// Over UDP a replay pauses this long after every so many datagrams: a
// backlog of thousands sent back to back overruns a receiver's socket
// buffer (a default one holds a few hundred), and UDP says nothing of
// what was lost.
constexpr size_t kPacedDatagrams = 16;
constexpr auto kPacePause = std::chrono::milliseconds(1);

// Positions from first on, except those skipped (ascending).
std::vector<size_t> positionsFrom(size_t first, size_t count, const std::vector<size_t>& skipped = {}) {
  std::vector<size_t> out;
  out.reserve(count - std::min(first, count));
  size_t s = 0;
  for (size_t i = first; i < count; ++i) {
    while (s < skipped.size() && skipped[s] < i) ++s;
    if (s < skipped.size() && skipped[s] == i) continue;
    out.push_back(i);
  }
  return out;
}

}  // namespace

Delivery LogstashOutput::Deliver(const DeliveryRequest& req) {
  const auto docs = req.docs;
  Delivery d;
  auto fail = [&](const Status& st, size_t from, const std::vector<size_t>& skipped = {}) {
    d.status = st;
    d.undelivered = positionsFrom(from, docs.size(), skipped);
    return std::move(d);
  };
  if (auto st = ensureConnection(); !st) {
    return fail(Fail(st.error().wrap("failed to establish connection to Logstash")), 0);
  }
  if (!conn_) return fail(Fail("failed to establish connection to Logstash: no connection", ErrorCode::Closed), 0);
  // A peer that refused us or went away since the last delivery would take
  // these writes and drop them.
  if (auto st = conn_->CheckPeer(); !st) return fail(writeFailed(st.error()), 0);

  const bool paced = req.replay && config_.Protocol == "udp";
  int logged = 0;
  const RecordsWritten w =
      WriteEachDocument(docs, req.failures, "Logstash", *log_, [&](size_t i, const EncodedDoc& doc) {
        if (!req.replay && logged < 5) {
          log_->Info("DEBUG: Sending to Logstash: {}", doc.text);
          log_->Info("DEBUG: Data length: {} bytes", doc.text.size());
          ++logged;
        }
        if (paced && i > 0 && i % kPacedDatagrams == 0 && !clock_->SleepUnless(kPacePause, cancelFd_)) {
          return Status(Fail("write udp: cancelled", ErrorCode::Cancelled));
        }
        if (auto st = conn_->SetWriteDeadline(deadlineAfterTimeout()); !st) {
          log_->Warn("Failed to set write deadline: {}", st.error().message());
        }
        buf_.assign(doc.text);
        buf_.push_back('\n');
        // The failed document may have gone out in part: it counts as not
        // delivered, whole.
        auto st = conn_->Write(buf_);
        if (!st && !st.error().Is(ErrorCode::TooLarge)) return writeFailed(st.error());
        return st;
      });
  // A document that could not be encoded ended a live pass where the walk
  // met it; those after it were not sent.
  if (!w.status) return fail(w.status, w.end, w.skipped);
  // Writes into a connection the peer has just refused succeed locally:
  // what it took is unknown, so none of it counts as delivered.
  if (auto st = conn_->CheckPeer(); !st) return fail(writeFailed(st.error()), 0, w.skipped);
  // Skipped documents fail a live pass only when nothing else went out.
  if (!req.replay) d.status = w.Final();
  return d;
}

Clock::Duration LogstashOutput::PassLimit() const {
  if (config_.Timeout > 0 && config_.Timeout < kMaxTimeoutSeconds) return std::chrono::seconds(config_.Timeout);
  return std::chrono::seconds(10);
}

Status LogstashOutput::Close() {
  connected_ = false;
  if (conn_) return conn_->Close();
  return {};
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
  auto cancel = std::make_shared<Cancel>();
  // The first connection is tried here, on the loop's thread, where a stop
  // during start-up ends its waits.
  auto peer = NewLogstashOutput(*lsLog, ls, clock, net::NewDialer(clock, cancel->fd()));
  peer->SetCancelFd(cancel->fd());
  std::unique_ptr<Output> o =
      std::make_unique<DeliveringOutput>("logstash", std::move(peer), std::move(cancel), *lsLog, clock);
  log.Info("Successfully initialized Logstash output");
  return o;
}

Status LogstashOutput::StartupStatus() {
  if (startError_) return Fail(*startError_);
  if (!conn_) return Fail("no connection", ErrorCode::Closed);
  return conn_->CheckPeer();
}

Result<std::string> CheckLogstash(const config::Config& cfg, const Dependencies& deps) {
  const auto& ls = cfg.Output.Logstash;
  auto log = deps.newLogger("logstash-output", cfg.Log.Level, cfg.Log.ToConsole);
  if (!log) return Fail(log.error().wrap("failed to initialize logger"));
  const std::shared_ptr<Clock> clock = deps.clock ? deps.clock : SystemClock();
  auto o = NewLogstashOutput(*log, ls, clock, net::NewDialer(clock));
  const Status st = o->StartupStatus();
  (void)o->Close();
  if (!st) return Fail(st.error().wrap("failed to connect to Logstash"));
  // Any protocol but "udp" is TCP.
  if (ls.Protocol == "udp") return std::string("udp socket ready (nothing is sent over UDP, so no listener is seen)");
  if (!ls.EnableTLS) return std::string("connected over tcp");
  return std::string(ls.SkipVerify ? "connected over tcp+tls, server certificate not verified (skip_verify)"
                                   : "connected over tcp+tls, server certificate verified");
}

}  // namespace zavel::output
