#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/logger/logger.h"
#include "internal/output/output.h"

namespace zavel::output {

// The output's own settings, after its defaults.
struct ElasticsearchConfig {
  std::string URL;
  std::string Index;
  std::string Username;
  std::string Password;
  bool SkipVerify = false;
  int64_t TimeoutSeconds = 0;  // 0: default 10
  int64_t MaxRetries = 0;      // 0: default 3
};

namespace detail {
class Clock;
class RestClient;
}  // namespace detail

// Indexes every document of a snapshot with one bulk request into a daily
// index, retrying with doubling pauses under one time limit per pass.
class ElasticsearchOutput final : public Output {
 public:
  ElasticsearchOutput(std::unique_ptr<detail::RestClient> client, ElasticsearchConfig config,
                      std::shared_ptr<logger::Logger> log, std::shared_ptr<detail::Clock> clock);
  ~ElasticsearchOutput() override;

  // Nothing to release: the client's connections stay open until exit.
  [[nodiscard]] Status Close() override { return {}; }
  [[nodiscard]] Status Send(const collector::Metrics& metrics) override;

 private:
  std::unique_ptr<detail::RestClient> client_;
  std::string index_;
  ElasticsearchConfig config_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<detail::Clock> clock_;
  std::string body_;  // reused from pass to pass
};

// Builds the output after checking that the cluster answers; nullptr on any
// failure (logged inside through the output's own logger).
[[nodiscard]] std::unique_ptr<Output> NewElasticsearchOutput(const ElasticsearchConfig& cfg);

// The Elasticsearch output from output.elasticsearch, with its own
// "elasticsearch-output" logger; a failure is logged and returned.
[[nodiscard]] Result<std::unique_ptr<Output>> NewElasticsearchOutput(const config::Config& cfg,
                                                                     const Dependencies& deps);

namespace detail {
// NewElasticsearchOutput with the logger and the clock given.
[[nodiscard]] std::unique_ptr<ElasticsearchOutput> NewElasticsearchOutput(const ElasticsearchConfig& cfg,
                                                                          std::shared_ptr<logger::Logger> log,
                                                                          std::shared_ptr<Clock> clock);
}  // namespace detail

}  // namespace zavel::output
