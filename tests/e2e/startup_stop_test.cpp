// SIGTERM while the agent starts: three cluster nodes that take the
// start-up check and never answer must not hold the agent for their time
// limits, nor turn a stop into a failed start.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StartupStopE2ETest : public ListenerTest {};

TEST_F(StartupStopE2ETest, AStopDuringTheClusterCheckEndsTheAgentAtOnce) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::vector<std::unique_ptr<testing::EsServer>> nodes;
    std::string urls;
    for (int i = 0; i < 3; ++i) {
      nodes.push_back(std::make_unique<testing::EsServer>());
      ASSERT_TRUE(nodes.back()->ok());
      testing::HttpReply never = testing::EsServer::InfoReply();
      never.delay = 60s;  // the server's Stop cuts it short
      nodes.back()->Script({never});
      urls += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", nodes.back()->URL());
    }
    testing::TempDir run;
    const std::string cfg = WriteConfig(run, fmt::format(R"({{
      "collection": {{"interval_seconds": 1}},
      "output": {{"elasticsearch": {{"enabled": true, "urls": [{}], "index": "zm"}}}},
      "log": {{"enabled": true, "level": "debug", "to_console": true}}
    }})",
                                                         urls));
    Agent agent(run, {"-config", cfg}, devlog_.get());
    // The first node has the check: the agent waits on it.
    ASSERT_EQ(nodes[0]->WaitForRequests(1, 20s).size(), 1u) << agent.Stdout();

    const auto sent = Clock::now();
    agent.Signal(sig);
    const std::optional<int> status = agent.Wait(60s);
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    const std::string out = agent.Stdout();
    ASSERT_EQ(status, 0) << out;
    // At once, with slack for a busy machine: a node's limit is 10 s.
    EXPECT_LT(took, 3.0) << out;
    const std::string name = sig == SIGTERM ? "terminated" : "interrupt";
    EXPECT_EQ(CountLines(out, "[INFO] Received signal " + name + ", shutting down..."), 1) << out;
    EXPECT_EQ(CountLines(out, "No outputs configured or initialization failed"), 0) << out;
    EXPECT_EQ(CountLines(out, "[ERROR]"), 0) << out;
    // The other nodes were never asked.
    EXPECT_EQ(nodes[1]->Requests().size(), 0u);
    EXPECT_EQ(nodes[2]->Requests().size(), 0u);
    for (auto& n : nodes) n->Stop();
  }
}

}  // namespace
}  // namespace zavel::e2e
