#include "internal/output/prometheus/output.h"

#include <fmt/format.h>

#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/net/tls.h"

#ifndef ZAVEL_VERSION
#define ZAVEL_VERSION "0.0.0"
#endif

namespace zavel::output::prometheus {

PrometheusOutput::PrometheusOutput(bool processes, std::string version)
    : processes_(processes), version_(std::move(version)) {}

PrometheusOutput::~PrometheusOutput() { (void)Close(); }

std::optional<Status> PrometheusOutput::Send(const Pass& pass) {
  // Built outside the lock; scrapes keep serving the pass before until the
  // swap, and one already running keeps its own reference.
  auto next = std::make_shared<const Exposition>(Build(pass.metrics, processes_));
  std::shared_ptr<const Exposition> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(current_, std::move(next));
  }
  return Status{};
}

Status PrometheusOutput::Close() {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    l = std::move(listener_);
  }
  if (l) l->Stop();
  return {};
}

void PrometheusOutput::Observe(const std::shared_ptr<const LiveFigures>& figures) {
  std::lock_guard lock(mu_);
  live_ = figures;
}

Status PrometheusOutput::Listen(const ListenerOptions& options) {
  auto l = Listener::Start(options, [this](std::string_view accept) { return Scrape(accept); });
  if (!l) return Fail(l.error());
  std::lock_guard lock(mu_);
  listener_ = std::move(*l);
  return {};
}

Answer PrometheusOutput::Scrape(std::string_view accept) const {
  std::shared_ptr<const Exposition> pass;
  std::shared_ptr<const LiveFigures> live;
  {
    std::lock_guard lock(mu_);
    pass = current_;
    live = live_;
  }
  const Format format = Negotiate(accept);
  const LiveFigures::View view = live ? live->Read() : LiveFigures::View{};
  return Answer{std::string(ContentType(format)), Render(pass.get(), view, version_, format)};
}

Result<ListenerOptions> OptionsFor(const config::PrometheusConfig& cfg) {
  ListenerOptions o;
  o.listen = cfg.Listen;
  o.path = cfg.Path;
  o.users = cfg.BasicAuthUsers;
  o.maxConnections = static_cast<unsigned>(cfg.MaxConnections);
  o.timeoutSeconds = static_cast<unsigned>(cfg.TimeoutSeconds);
  if (!cfg.CertFile.empty()) {
    auto cert = net::ReadPEMFile(cfg.CertFile);
    if (!cert) return Fail(cert.error().wrap("cert_file"));
    auto key = net::ReadPEMFile(cfg.KeyFile);
    if (!key) return Fail(key.error().wrap("key_file"));
    o.certPEM = std::move(*cert);
    o.keyPEM = std::move(*key);
  }
  return o;
}

}  // namespace zavel::output::prometheus

namespace zavel::output {

namespace {

Result<std::unique_ptr<prometheus::PrometheusOutput>> build(const config::PrometheusConfig& p) {
  auto options = prometheus::OptionsFor(p);
  if (!options) return Fail(options.error());
  auto o = std::make_unique<prometheus::PrometheusOutput>(p.Processes, ZAVEL_VERSION);
  if (auto st = o->Listen(*options); !st) return Fail(st.error());
  return o;
}

std::string scheme(const config::PrometheusConfig& p) { return p.CertFile.empty() ? "http" : "https"; }

}  // namespace

Result<std::unique_ptr<Output>> NewPrometheusOutput(const config::Config& cfg, const Dependencies& deps) {
  const auto& p = cfg.Output.Prometheus;
  auto& log = *deps.initLog;
  log.Debug("Configuring Prometheus output:");
  log.Debug("  - Listen: {}", p.Listen);
  log.Debug("  - Path: {}", p.Path);
  log.Debug("  - Processes: {}", FormatBool(p.Processes));
  log.Debug("  - TLS Enabled: {}", FormatBool(!p.CertFile.empty()));
  log.Debug("  - Basic Auth Users: {}", p.BasicAuthUsers.size());
  auto o = build(p);
  if (!o) {
    log.Error("Failed to initialize Prometheus output: {}", o.error().message());
    return Fail(o.error());
  }
  log.Info("Successfully initialized Prometheus output, serving {}://{}{}", scheme(p), p.Listen, p.Path);
  return std::unique_ptr<Output>(std::move(*o));
}

Result<std::string> CheckPrometheus(const config::Config& cfg, const Dependencies&) {
  const auto& p = cfg.Output.Prometheus;
  auto o = build(p);
  if (!o) return Fail(o.error().wrap("failed to start the Prometheus endpoint"));
  (void)(*o)->Close();
  return fmt::format("{}://{}{} can be served{}", scheme(p), p.Listen, p.Path,
                     p.BasicAuthUsers.empty() ? "" : fmt::format(" ({} basic auth users)", p.BasicAuthUsers.size()));
}

std::string PrometheusSummary(const config::Config& cfg) {
  const auto& p = cfg.Output.Prometheus;
  return fmt::format("prometheus({}://{}{})", scheme(p), p.Listen, p.Path);
}

}  // namespace zavel::output
