#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/output/output.h"
#include "internal/output/prometheus/exposition.h"
#include "internal/output/prometheus/listener.h"

namespace zavel::config {
struct PrometheusConfig;
}

namespace zavel::output::prometheus {

// The scrape endpoint: each pass replaces the series a scrape serves, at
// once and whole, and a scrape never waits for a pass (it serves the last
// complete one). The loop's own figures are read at the scrape.
class PrometheusOutput final : public Output {
 public:
  PrometheusOutput(bool processes, std::string version);
  ~PrometheusOutput() override;

  [[nodiscard]] std::string_view Name() const override { return "prometheus"; }
  // Builds the pass's series on the loop's thread and publishes them. Never
  // fails.
  [[nodiscard]] std::optional<Status> Send(const Pass& pass) override;
  // Stops the listener: no scrape runs after it.
  [[nodiscard]] Status Close() override;
  void Observe(const std::shared_ptr<const LiveFigures>& figures) override;

  // Starts serving; the output is not used before this succeeds.
  [[nodiscard]] Status Listen(const ListenerOptions& options);
  [[nodiscard]] uint16_t port() const { return listener_ ? listener_->port() : 0; }

  // What a scrape with this Accept header is answered (the listener's
  // handler).
  [[nodiscard]] Answer Scrape(std::string_view accept) const;

 private:
  bool processes_;
  std::string version_;
  mutable std::mutex mu_;  // guards the two below; never held while building or rendering
  std::shared_ptr<const Exposition> current_;
  std::shared_ptr<const LiveFigures> live_;
  std::unique_ptr<Listener> listener_;
};

// The listener's options from output.prometheus, its TLS files read.
[[nodiscard]] Result<ListenerOptions> OptionsFor(const config::PrometheusConfig& cfg);

}  // namespace zavel::output::prometheus

namespace zavel::output {

// The endpoint from output.prometheus: fails when its address cannot be
// bound or its TLS files cannot be read.
[[nodiscard]] Result<std::unique_ptr<Output>> NewPrometheusOutput(const config::Config& cfg, const Dependencies& deps);
// -test: binds the address and loads the files, then lets them go.
[[nodiscard]] Result<std::string> CheckPrometheus(const config::Config& cfg, const Dependencies& deps);
// Its entry in the start-up summary.
[[nodiscard]] std::string PrometheusSummary(const config::Config& cfg);

}  // namespace zavel::output
