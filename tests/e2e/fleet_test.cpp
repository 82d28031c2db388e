// A fleet's needs, against the agent binary: agents started together spread
// their first passes when asked to, and an output with several cluster
// nodes delivers every pass while some of them are down or busy.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::EsServer;
using testing::HttpReply;
using Clock = std::chrono::steady_clock;

using FleetE2ETest = ListenerTest;

// Six agents started together with a jitter of 2 s on a 2 s interval: each
// draws its own offset, says it, and takes no pass before interval plus
// offset. Without a jitter the start-up line is as it always was.
TEST_F(FleetE2ETest, JitterSpreadsFirstPasses) {
  const std::string jittered = WriteConfig(dir_, R"({
    "collection": {"interval_seconds": 2, "jitter_seconds": 2},
    "memory": {"enabled": true},
    "output": {"stdout": {"enabled": true}},
    "log": {"enabled": true, "to_console": true}
  })");
  struct Started {
    std::unique_ptr<Agent> agent;
    Clock::time_point launched;
    std::optional<double> offset;
    std::optional<Clock::time_point> firstDocument;
  };
  std::vector<Started> agents;
  for (int i = 0; i < 6; ++i) {
    const auto launched = Clock::now();
    agents.push_back({std::make_unique<Agent>(dir_, std::vector<std::string>{"-config", jittered}, devlog_.get()),
                      launched, std::nullopt, std::nullopt});
  }
  const std::regex line(R"(Collecting metrics every 2 seconds \(first pass offset by ([0-9]+\.[0-9]{3}) seconds\)\n)");
  const auto deadline = Clock::now() + 20s;
  auto done = [&] {
    return std::all_of(agents.begin(), agents.end(), [](const Started& s) { return s.firstDocument.has_value(); });
  };
  while (!done() && Clock::now() < deadline) {
    for (auto& s : agents) {
      if (s.firstDocument) continue;
      const std::string out = s.agent->Stdout();
      if (out.find("\n{") != std::string::npos || out.starts_with("{")) s.firstDocument = Clock::now();
      if (std::smatch m; !s.offset && std::regex_search(out, m, line))
        s.offset = std::strtod(m[1].str().c_str(), nullptr);
    }
    std::this_thread::sleep_for(5ms);
  }
  double lowest = 2;
  double highest = 0;
  for (auto& s : agents) {
    ASSERT_TRUE(s.offset && s.firstDocument) << s.agent->Stdout();
    EXPECT_GE(*s.offset, 0.0);
    EXPECT_LT(*s.offset, 2.0);
    lowest = std::min(lowest, *s.offset);
    highest = std::max(highest, *s.offset);
    const double waited = std::chrono::duration<double>(*s.firstDocument - s.launched).count();
    EXPECT_GE(waited, 2.0 + *s.offset - 0.05) << *s.offset;
    s.agent->Signal(SIGTERM);
    EXPECT_EQ(s.agent->Wait(15s), 0);
  }
  // Six draws from [0, 2) all within 0.2 s of each other: about 1 in 10,000.
  EXPECT_GT(highest - lowest, 0.2);

  Agent plain(dir_, {"-config", WriteConfig(dir_, R"({"collection": {"interval_seconds": 2, "jitter_seconds": 0},
                  "output": {"stdout": {"enabled": true}}, "log": {"enabled": true, "to_console": true}})")},
              devlog_.get());
  ASSERT_TRUE(plain.WaitForStdout("Zavel Monitor started. Collecting metrics every 2 seconds\n", 10s))
      << plain.Stdout();
  plain.Signal(SIGTERM);
  EXPECT_EQ(plain.Wait(15s), 0);
}

std::string nodesConfig(const std::vector<std::string>& urls) {
  std::string list;
  for (const auto& u : urls) list += (list.empty() ? "\"" : ", \"") + u + "\"";
  return OneSecondConfig(fmt::format(
      R"("elasticsearch": {{"enabled": true, "url": "http://127.0.0.1:1", "urls": [{}], "index": "zm"}})", list));
}

// One node refuses, one answers 503 to everything, one takes the passes
// (with the password its URL carries): the start-up check warns about the
// first two and succeeds, no pass fails, and no password is shown.
TEST_F(FleetE2ETest, EveryPassReachesTheClusterPastBrokenNodes) {
  EsServer busy;
  EsServer::Options auth;
  auth.requiredAuthorization = "Basic ZWxhc3RpYzpQdzByZA==";  // elastic:Pw0rd
  EsServer healthy(auth);
  ASSERT_TRUE(busy.ok() && healthy.ok());
  HttpReply unavailable;
  unavailable.status = 503;
  busy.Script(std::vector<HttpReply>(200, unavailable));
  const std::string refused = fmt::format("http://127.0.0.1:{}", testing::UnusedPort());

  Agent agent(
      dir_,
      {"-config", WriteConfig(dir_, nodesConfig({refused, busy.URL(),
                                                 fmt::format("http://elastic:Pw0rd@127.0.0.1:{}", healthy.port())}))},
      devlog_.get());
  ASSERT_EQ(WaitForBulks(healthy, agent, 5, 20s), 5u) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();

  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "[WARN] Elasticsearch node " + refused + " is unreachable: GET " + refused + "/: "), 1)
      << out;
  EXPECT_EQ(CountLines(out, "[WARN] Elasticsearch node " + busy.URL() + " answered 503 Service Unavailable at start"),
            1)
      << out;
  EXPECT_EQ(CountLines(out, "[INFO] Successfully connected to Elasticsearch:"), 1) << out;
  EXPECT_EQ(CountLines(out, "Error sending metrics"), 0) << out;
  EXPECT_EQ(CountLines(out, "elasticsearch(" + refused + ", " + busy.URL() +
                                fmt::format(", http://elastic:xxxxx@127.0.0.1:{})", healthy.port())),
            1)
      << out;
  EXPECT_EQ(out.find("Pw0rd"), std::string::npos);
}

// The node that serves the passes goes away: the next try goes to the
// other node, no pass fails, and one WARN names the node left and why.
TEST_F(FleetE2ETest, ANodeThatStopsCostsNoPass) {
  EsServer nodes[2];
  ASSERT_TRUE(nodes[0].ok() && nodes[1].ok());
  Agent agent(dir_, {"-config", WriteConfig(dir_, nodesConfig({nodes[0].URL(), nodes[1].URL()}))}, devlog_.get());
  // The node serving the passes is the one the latest bulk reached: the
  // first one, unless a try there already failed for its own reasons (a
  // loaded machine) and the passes moved on.
  auto bulks = [&] { return testing::BulkCount(nodes[0]) + testing::BulkCount(nodes[1]); };
  const auto deadline = Clock::now() + 20s;
  while (bulks() < 2 && agent.Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(bulks(), 2u) << agent.Stdout();
  const size_t before[2] = {testing::BulkCount(nodes[0]), testing::BulkCount(nodes[1])};
  while (bulks() == before[0] + before[1] && agent.Running() && Clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(5ms);
  }
  const size_t serving = testing::BulkCount(nodes[1]) > before[1] ? 1 : 0;
  EsServer& stopped = nodes[serving];
  EsServer& other = nodes[1 - serving];
  const std::string stoppedURL = stopped.URL();
  stopped.Stop();
  const size_t had = testing::BulkCount(other);
  ASSERT_EQ(WaitForBulks(other, agent, had + 3, 20s), had + 3) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "Error sending metrics"), 0) << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "[WARN] Elasticsearch node " + stoppedURL + " failed, moving to node " +
                                           other.URL() + ": POST " + stoppedURL + "/_bulk"),
            1)
      << agent.Stdout();
}

}  // namespace
}  // namespace zavel::e2e
