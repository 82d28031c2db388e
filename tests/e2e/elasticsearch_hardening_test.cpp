// A cluster that answers in hostile or unwelcome ways, against the agent
// binary: it must neither crash nor let the cluster's text forge log lines,
// and a refused start-up check must not read as a success.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::EsServer;
using testing::HttpReply;

using ElasticsearchHardeningE2ETest = ListenerTest;

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string config(const std::string& url) { return OneSecondConfig(ElasticsearchOutput(url)); }

// A cluster name with a line feed and a bulk answer whose rejected item
// carries an error nested 100,000 deep: the agent runs on to the next pass,
// the name stays on its own line, escaped, and the rejection is quoted in
// part.
TEST_F(ElasticsearchHardeningE2ETest, HostileAnswersNeitherCrashNorForgeLines) {
  EsServer es;
  ASSERT_TRUE(es.ok());
  HttpReply info = EsServer::InfoReply();
  info.body = R"({"cluster_name":"zm\n[ERROR] forged by the cluster","version":{"number":"8.11.1"}})";
  HttpReply rejected;
  rejected.body = R"({"took":1,"errors":true,"items":[{"index":{"status":400,"error":)" + std::string(100000, '[') +
                  std::string(100000, ']') + "}}]}";
  es.Script({info, rejected});

  Agent agent(dir_, {"-config", WriteConfig(dir_, config(es.URL()))}, devlog_.get());
  ASSERT_EQ(WaitForBulks(es, agent, 2, 10s), 2u) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  EXPECT_EQ(linesWith(out, "forged by the cluster").size(), 1u) << out;
  EXPECT_EQ(linesWith(out, "[INFO]   - Cluster Name: zm\\n[ERROR] forged by the cluster").size(), 1u) << out;
  const auto rejections = linesWith(out, "[ERROR] Elasticsearch rejected 1 of ");
  ASSERT_EQ(rejections.size(), 1u) << out;
  EXPECT_NE(rejections[0].find("first error: [[[["), std::string::npos);
  EXPECT_LT(rejections[0].size(), 2048u);
  for (const auto& m : listener_->Messages()) {
    EXPECT_EQ(m.find("\n[ERROR] forged"), std::string::npos) << m;
  }
}

// A wrong password: the cluster answers the start-up check with 401 and a
// JSON body. The agent says so at ERROR, never that it connected, and still
// builds the output (its passes then fail with the same answer).
TEST_F(ElasticsearchHardeningE2ETest, RefusedStartUpCheckIsAnError) {
  EsServer::Options opts;
  opts.requiredAuthorization = "Basic ZWxhc3RpYzpyaWdodA==";  // elastic:right
  EsServer es(opts);
  ASSERT_TRUE(es.ok());

  Agent agent(dir_, {"-config", WriteConfig(dir_, config(fmt::format("http://elastic:wrong@127.0.0.1:{}", es.port())))},
              devlog_.get());
  ASSERT_EQ(WaitForBulks(es, agent, 1, 10s), 1u) << agent.Stdout();
  ASSERT_TRUE(
      agent.WaitForLines("[ERROR] Error sending metrics to output: attempt 1 failed: [401 Unauthorized]", 1, 5s))
      << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();

  const std::string out = agent.Stdout();
  EXPECT_EQ(linesWith(out,
                      "[ERROR] Elasticsearch answered 401 Unauthorized at start: "
                      R"({"error":{"type":"security_exception")")
                .size(),
            1u)
      << out;
  EXPECT_EQ(linesWith(out, "Successfully connected to Elasticsearch").size(), 0u) << out;
  EXPECT_EQ(linesWith(out, "[INFO] Successfully initialized Elasticsearch output").size(), 1u) << out;
}

// SIGTERM then SIGINT while a pass waits for the cluster: the first signal
// received is the one named, the second is dropped. (Pending signals come
// out of a queue lowest number first, which would name SIGINT.)
TEST_F(ElasticsearchHardeningE2ETest, FirstOfTwoSignalsDuringAPassIsTheOneNamed) {
  EsServer es;
  ASSERT_TRUE(es.ok());
  HttpReply slow = EsServer::BulkAccepted();
  slow.delay = 3s;
  es.Script({EsServer::InfoReply(), slow});

  Agent agent(dir_, {"-config", WriteConfig(dir_, config(es.URL()))}, devlog_.get());
  ASSERT_EQ(WaitForBulks(es, agent, 1, 10s), 1u) << agent.Stdout();
  agent.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);  // the two must arrive in this order
  agent.Signal(SIGINT);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  const std::string out = agent.Stdout();
  EXPECT_EQ(linesWith(out, "Received signal terminated, shutting down...").size(), 1u) << out;
  EXPECT_EQ(linesWith(out, "Received signal interrupt").size(), 0u) << out;
}

}  // namespace
}  // namespace zavel::e2e
