/*
 * Tests the Prometheus output by handing passes to Send and reading the exposition text back from
 * Scrape, first on one thread and then with a scraper racing the sender. Neither of those tests
 * calls Listen. The last test runs the configuration check against a free port, a port another
 * output already holds, and certificate files that do not exist.
 */
#include "internal/output/prometheus/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/config/config.h"
#include "internal/testing/tempdir.h"

namespace zavel::output::prometheus {
namespace {

using collector::FieldMap;
using collector::LabelMap;
using collector::Metric;
using ::testing::HasSubstr;
using ::testing::Not;

// The time stamp and labels are fixed, so two snapshots differ only in the value, which tells a
// scrape's reader which pass it came from.
collector::Metrics memory(double total) {
  collector::Metrics m;
  m.Timestamp.seconds = 1700000000;
  m.EditList(collector::kMemory)
      .push_back(Metric{"memory.total", total, {}, LabelMap{{"type", "virtual"}}, FieldMap{}});
  return m;
}

// A pass replaces the series whole; the loop's figures are read at the
// scrape, not at the pass.
TEST(PrometheusOutputTest, EachPassReplacesTheSeriesAndTheLoopsFiguresAreLive) {
  PrometheusOutput o(false, "9.9.9");
  EXPECT_THAT(o.Scrape("").body, Not(HasSubstr("zavel_memory_total_bytes")));

  std::vector<std::unique_ptr<Output>> outputs;
  // A list with an empty slot: the figures have to be built and scraped with no output behind the
  // entry.
  outputs.push_back(nullptr);
  auto live = std::make_shared<LiveFigures>(outputs);
  o.Observe(live);

  const collector::Metrics first = memory(100);
  ASSERT_TRUE(o.Send(Pass(1, first, 0)).value());
  EXPECT_THAT(o.Scrape("").body, HasSubstr("zavel_memory_total_bytes{type=\"virtual\"} 100\n"));
  EXPECT_THAT(o.Scrape("").body, HasSubstr("zavel_agent_passes_total 0\n"));

  // Send alone leaves the pass counter at 0, as the scrape above shows; Judged moves it to 1 and
  // sets the duration. After two sends and one Judged the counter therefore reads 1.
  live->Judged(0.25, 7, 0);
  const collector::Metrics second = memory(200);
  ASSERT_TRUE(o.Send(Pass(2, second, 0)).value());
  const Answer a = o.Scrape("application/openmetrics-text;version=1.0.0");
  EXPECT_THAT(a.contentType, HasSubstr("application/openmetrics-text"));
  EXPECT_THAT(a.body, HasSubstr("zavel_memory_total_bytes{type=\"virtual\"} 200\n"));
  // Matches on the value alone, so a leftover sample of the first pass is caught whatever its
  // labels.
  EXPECT_THAT(a.body, Not(HasSubstr("} 100\n")));
  EXPECT_THAT(a.body, HasSubstr("zavel_agent_passes_total 1\n"));
  EXPECT_THAT(a.body, HasSubstr("zavel_agent_pass_duration_seconds 0.25\n"));
  EXPECT_THAT(a.body, HasSubstr("zavel_build_info{version=\"9.9.9\"} 1\n"));
  EXPECT_THAT(o.Scrape("text/plain").contentType, HasSubstr("version=0.0.4"));
}

// Scrapes that run while passes are published always see one whole pass.
TEST(PrometheusOutputTest, AScrapeDuringAPassSeesOneWholePass) {
  PrometheusOutput o(false, "v");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread scraper([&] {
    while (!stop.load()) {
      const std::string body = o.Scrape("").body;
      const size_t n = body.find("zavel_memory_total_bytes{");
      // Until the first Send lands there is no series to judge.
      if (n == std::string::npos) continue;
      // Torn means the series occurs twice, or the body does not end in a labelled sample of value
      // 1.
      if (body.find("zavel_memory_total_bytes{", n + 1) != std::string::npos || !body.ends_with("} 1\n")) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const collector::Metrics m = memory(i);
    (void)o.Send(Pass(static_cast<uint64_t>(i), m, 0));
  }
  // Must precede the join, as the scraper loops until it sees the flag.
  stop = true;
  scraper.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(PrometheusOutputTest, TheConfigurationTestTellsWhatStopsServing) {
  config::Config cfg;
  auto& p = cfg.Output.Prometheus;
  p.Enabled = true;
  p.Listen = "127.0.0.1:0";
  p.Path = "/metrics";
  p.MaxConnections = 8;
  p.TimeoutSeconds = 1;
  auto ok = CheckPrometheus(cfg, Dependencies{});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "http://127.0.0.1:0/metrics can be served");

  // The address held by a listener of its own.
  auto holder = OptionsFor(p);
  // Taken while Listen still says port 0, so the system picks a free port; busy.port() then gives
  // the check an address that is surely held.
  ASSERT_TRUE(holder);
  PrometheusOutput busy(false, "v");
  ASSERT_TRUE(busy.Listen(*holder));
  p.Listen = "127.0.0.1:" + std::to_string(busy.port());
  auto inUse = CheckPrometheus(cfg, Dependencies{});
  ASSERT_FALSE(inUse);
  EXPECT_THAT(inUse.error().message(), HasSubstr("failed to start the Prometheus endpoint: listen 127.0.0.1:"));
  EXPECT_THAT(inUse.error().message(), HasSubstr("Address already in use"));
  (void)busy.Close();

  testing::TempDir dir;
  // Back to port 0, so that the missing certificate is the only reason left to fail.
  p.Listen = "127.0.0.1:0";
  p.CertFile = dir.Path("missing.pem");
  p.KeyFile = dir.Path("missing.key");
  auto noCert = CheckPrometheus(cfg, Dependencies{});
  ASSERT_FALSE(noCert);
  EXPECT_THAT(noCert.error().message(), HasSubstr("cert_file: open " + dir.Path("missing.pem")));
  // The summary says https from the settings alone, although neither file exists.
  EXPECT_EQ(PrometheusSummary(cfg), "prometheus(https://127.0.0.1:0/metrics)");
}

}  // namespace
}  // namespace zavel::output::prometheus
