#pragma once

// What the Elasticsearch tests share: a snapshot and the bulk body it
// makes, canned answers, and a fixture that builds the output against a
// loopback server with a capturing logger and a clock that moves only when
// told. For tests only.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/http/client.h"
#include "internal/logger/logger.h"
#include "internal/output/elasticsearch/output.h"
#include "internal/testing/es_server.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/send_pass.h"

namespace zavel::output::estest {

// Noon on the first of May 2024, host time; a pause moves the clock on at
// once instead of waiting.
inline std::shared_ptr<zavel::testing::FakeClock> MayFirstClock() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;  // May
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::make_shared<zavel::testing::FakeClock>(Timestamp{std::mktime(&tm), 0, 0});
}

// The pauses of the clock's life, in whole seconds.
inline std::vector<std::chrono::seconds> Pauses(const zavel::testing::FakeClock& clock) {
  std::vector<std::chrono::seconds> out;
  for (const auto d : clock.Sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
  return out;
}

inline collector::Metric MakeMetric(const char* name, double value, std::optional<collector::LabelMap> labels) {
  collector::Metric m;
  m.Name = name;
  m.Value = value;
  m.Timestamp = Timestamp{1714557600, 500000000, 0};  // 2024-05-01T10:00:00.5Z
  m.Labels = std::move(labels);
  return m;
}

// Three documents, and a fourth that cannot be encoded.
inline collector::Metrics Snapshot() {
  collector::Metrics m;
  m.Hostname = "web-1";
  m.EditList(collector::kCPU) = {MakeMetric("cpu.usage", 12.5, collector::LabelMap{{"core", "all"}})};
  m.EditList(collector::kMemory) = {MakeMetric("memory.total", 100, collector::LabelMap{{"type", "virtual"}})};
  m.EditList(collector::kMemory)[0].Fields = collector::FieldMap{};
  m.EditList(collector::kSystem) = {MakeMetric("system_load", std::numeric_limits<double>::quiet_NaN(), std::nullopt),
                                    MakeMetric("system_load", 0.5, collector::LabelMap{{"type", "load1"}})};
  return m;
}

inline constexpr std::string_view kAction = "{ \"index\" : { \"_index\" : \"metrics-20240501\" } }\n";
inline const std::string kBody =
    std::string(kAction) +
    R"({"fields":null,"hostname":"web-1","labels":{"core":"all"},"metric":"cpu.usage",)"
    R"("timestamp":"2024-05-01T10:00:00.5Z","value":12.5})"
    "\n" +
    std::string(kAction) +
    R"({"fields":{},"hostname":"web-1","labels":{"type":"virtual"},"metric":"memory.total",)"
    R"("timestamp":"2024-05-01T10:00:00.5Z","value":100})"
    "\n" +
    std::string(kAction) +
    R"({"fields":null,"hostname":"web-1","labels":{"type":"load1"},"metric":"system_load",)"
    R"("timestamp":"2024-05-01T10:00:00.5Z","value":0.5})"
    "\n";

inline zavel::testing::HttpReply Reply(int status, std::string body, bool gzip = false) {
  zavel::testing::HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.gzip = gzip;
  return r;
}

inline std::vector<zavel::testing::HttpReply> Repeat(const zavel::testing::HttpReply& r, size_t n) {
  return std::vector<zavel::testing::HttpReply>(n, r);
}

class ElasticsearchTest : public ::testing::Test {
 protected:
  static config::ElasticsearchConfig Config(const std::string& url) {
    config::ElasticsearchConfig c;
    c.URL = url;
    c.Index = "metrics";
    return c;
  }

  std::unique_ptr<ElasticsearchOutput> Build(const config::ElasticsearchConfig& c, ElasticsearchLimits limits = {},
                                             std::shared_ptr<Clock> withClock = nullptr) {
    auto out = NewElasticsearchOutput(c, log, withClock ? withClock : clock, limits);
    return out ? std::move(*out) : nullptr;
  }

  // For endpoints that never answer the start-up check.
  std::unique_ptr<ElasticsearchOutput> BuildUnchecked(const std::string& url, int64_t timeoutSeconds = 10) {
    http::RestClientOptions opts;
    opts.url = url;
    opts.responseHeaderTimeoutSeconds = timeoutSeconds;
    auto client = http::RestClient::New(opts, clock);
    EXPECT_TRUE(client.has_value());
    if (!client) return nullptr;
    return std::make_unique<ElasticsearchOutput>(std::move(*client), "metrics", ElasticsearchLimits{timeoutSeconds, 3},
                                                 log, clock);
  }

  std::vector<std::string> Lines() const { return log->CapturedText(); }

  // One live pass into the daily index of the fixture clock's day, as the
  // loop hands it over.
  Status Send(ElasticsearchOutput& out, const collector::Metrics& m) {
    return zavel::testing::SendPass(out, m, clock->WallNow().seconds);
  }
  // The same through an output the factory built (not started: delivered
  // on the test's thread).
  Status Send(Output& out, const collector::Metrics& m) {
    return zavel::testing::SendPass(out, m, clock->WallNow().seconds);
  }

  std::shared_ptr<zavel::testing::FakeClock> clock = MayFirstClock();
  std::shared_ptr<logger::Logger> log = logger::Logger::NewCapturing();
};

}  // namespace zavel::output::estest
