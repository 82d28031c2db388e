#include "internal/output/elasticsearch/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/output/elasticsearch/output.h"
#include "internal/output/elasticsearch/test_support.h"
#include "internal/testing/es_server.h"

namespace zavel::output {
namespace {

using estest::ElasticsearchTest;
using estest::Repeat;
using estest::Reply;
using estest::Snapshot;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zavel::testing::EsServer;
using zavel::testing::HttpReply;

TEST_F(ElasticsearchTest, StartUpCheckLogsSettingsAndCluster) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  auto c = Config("http://elastic:s3cret@127.0.0.1:" + std::to_string(server.port()));
  auto out = Build(c);
  ASSERT_NE(out, nullptr);
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[DEBUG] Using default timeout: 10 seconds",
                         "[DEBUG] Using default max retries: 3",
                         "[DEBUG] Initializing Elasticsearch client:",
                         "[DEBUG]   - URL: http://elastic:xxxxx@127.0.0.1:" + port,
                         "[DEBUG]   - Index: metrics",
                         "[DEBUG]   - Timeout: 10 seconds",
                         "[DEBUG]   - Max Retries: 3",
                         "[DEBUG]   - SSL Verification: true",
                         "[INFO] Successfully connected to Elasticsearch:",
                         "[INFO]   - Version: 8.11.1",
                         "[INFO]   - Cluster Name: test-cluster",
                     }));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/");
  EXPECT_EQ(reqs[0].Header("accept-encoding"), "gzip");
  EXPECT_THAT(reqs[0].Header("user-agent"),
              ::testing::MatchesRegex(R"(zavel-monitor/[0-9.]+ \(\S+ \S+; libcurl/.+\))"));
}

TEST_F(ElasticsearchTest, StartUpCheckAnswers) {
  struct Case {
    const char* name;
    HttpReply reply;
    bool built;
    std::vector<std::string> tail;  // the last log lines
  };
  const Case cases[] = {
      {"error status with a JSON body is built, said at ERROR",
       Reply(401, R"({"error":"unauthorized","status":401})"),
       true,
       {R"([ERROR] Elasticsearch answered 401 Unauthorized at start: {"error":"unauthorized","status":401})"}},
      {"cluster text cannot start a line of its own",
       Reply(200, R"({"version":{"number":"8.0\n[ERROR] forged"},"cluster_name":"c1\r\u001b[2J"})"),
       true,
       {"[INFO] Successfully connected to Elasticsearch:", "[INFO]   - Version: 8.0\\n[ERROR] forged",
        "[INFO]   - Cluster Name: c1\\r\\x1b[2J"}},
      {"long cluster name cut",
       Reply(200, R"({"cluster_name":")" + std::string(300, 'n') + R"("})"),
       true,
       {"[INFO] Successfully connected to Elasticsearch:",
        "[INFO]   - Cluster Name: " + std::string(256, 'n') + "... (300 bytes)"}},
      {"members of other types leave their lines out",
       Reply(200, R"({"version":{"number":8},"cluster_name":"c1"})"),
       true,
       {"[INFO] Successfully connected to Elasticsearch:", "[INFO]   - Cluster Name: c1"}},
      {"compressed answer is read",
       Reply(200, R"({"version":{"number":"7.17.0"}})", true),
       true,
       {"[INFO] Successfully connected to Elasticsearch:", "[INFO]   - Version: 7.17.0"}},
      {"empty body", Reply(200, ""), false, {"[ERROR] Failed to parse Elasticsearch info: empty body"}},
      {"array",
       Reply(200, "[1]"),
       false,
       {"[ERROR] Failed to parse Elasticsearch info: the answer is a JSON array, not an object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsServer server;
    ASSERT_TRUE(server.ok());
    server.Script({c.reply});
    log->ClearCaptured();
    auto out = Build(Config(server.URL()));
    EXPECT_EQ(out != nullptr, c.built);
    const auto lines = Lines();
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()), c.tail);
  }

  // Not JSON at all: the parser's own words follow the phrase.
  EsServer server;
  server.Script({Reply(200, "<html>")});
  log->ClearCaptured();
  EXPECT_EQ(Build(Config(server.URL())), nullptr);
  EXPECT_THAT(Lines().back(), StartsWith("[ERROR] Failed to parse Elasticsearch info: "));
}

TEST_F(ElasticsearchTest, StartUpCheckFailures) {
  const int port = zavel::testing::UnusedPort();
  auto out = Build(Config("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(Lines().back(),
              StartsWith(fmt::format("[ERROR] Failed to connect to Elasticsearch: GET http://127.0.0.1:{}/: ", port)));

  log->ClearCaptured();
  EXPECT_EQ(Build(Config("http://user:pw@[::1")), nullptr);
  EXPECT_THAT(
      Lines().back(),
      StartsWith("[ERROR] Failed to create Elasticsearch client: cannot parse URL \"http://user:xxxxx@[::1\": "));
  for (const auto& line : Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("pw")));
}

TEST_F(ElasticsearchTest, StartUpCheckWaitsForHeadersOnlyAsLongAsTheTimeout) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  HttpReply slow = EsServer::InfoReply();
  slow.delay = std::chrono::seconds(30);  // cut short when the server stops
  server.Script({slow});
  // The wait for the headers runs on the clock: a real one here.
  EXPECT_EQ(Build(Config(server.URL()), ElasticsearchLimits{1, 0}, SystemClock()), nullptr);
  EXPECT_EQ(Lines().back(),
            fmt::format("[ERROR] Failed to connect to Elasticsearch: GET {}/: timeout awaiting response headers",
                        server.URL()));
  EXPECT_EQ(server.Requests().size(), 1u);  // a time-out is not tried again
}

// The start-up check has a pass's time limit, from the connection attempt
// to the answer's last byte.
TEST_F(ElasticsearchTest, StartUpCheckHasATimeLimit) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  HttpReply dripping = EsServer::InfoReply();
  dripping.drip = std::chrono::milliseconds(50);  // five seconds for the whole body
  dripping.contentType = "application/octet-stream";
  server.Script({dripping});
  zavel::testing::BacklogFullListener backlog;
  ASSERT_TRUE(backlog.ok());
  const std::string urls[] = {server.URL(), "http://127.0.0.1:" + std::to_string(backlog.port())};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    log->ClearCaptured();
    auto out = NewElasticsearchOutput(Config(url), log, clock, ElasticsearchLimits{1, 0});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code(), ErrorCode::TimedOut);
    EXPECT_THAT(Lines().back(), StartsWith("[ERROR] Failed to connect to Elasticsearch: GET " + url + "/: "));
  }
}

// However the URL is written, its password reaches no log line: the
// settings lines, the client's lines and "cannot parse URL" alike.
TEST_F(ElasticsearchTest, NoFormOfTheURLShowsItsPassword) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string password;
  };
  const Case cases[] = {
      {"http://elastic:Pw0rd#B2@" + host, "Pw0rd"},
      {"http://elastic:Pw0rd?C3@" + host, "Pw0rd"},
      {"http://elastic:Pw0rd/D4@" + host, "Pw0rd"},
      {"//u:secret@" + host, "secret"},
      {"elastic:Pw0rdE5@" + host, "Pw0rdE5"},
      {"http://elastic:p@ss@" + host, "p@ss"},
      {"http://elastic:Pw0rd%@" + host + "/x", "Pw0rd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    config::Config cfg;
    cfg.Output.Elasticsearch = Config(c.url);
    cfg.Output.Elasticsearch.Enabled = true;
    Dependencies deps;
    deps.initLog = logger::Logger::NewCapturing();
    deps.newLogger = [&](std::string_view, std::string_view, bool) -> Result<std::shared_ptr<logger::Logger>> {
      return log;
    };
    deps.clock = clock;
    log->ClearCaptured();
    (void)NewElasticsearchOutput(cfg, deps);
    auto lines = Lines();
    const auto init = deps.initLog->CapturedText();
    lines.insert(lines.end(), init.begin(), init.end());
    ASSERT_GT(lines.size(), 5u);
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(c.password)));
  }
}

// Several nodes: each is asked in turn, whatever the ones before it said;
// those that fail are named at WARN, and the first that answers 2xx serves
// the first pass.
TEST_F(ElasticsearchTest, StartUpCheckAsksEveryNodeTheBestServesThePasses) {
  EsServer busy;
  EsServer healthy;
  EsServer later;
  ASSERT_TRUE(busy.ok() && healthy.ok() && later.ok());
  busy.Script(Repeat(Reply(503, "busy"), 3));
  const std::string refused = "http://127.0.0.1:" + std::to_string(zavel::testing::UnusedPort());
  auto c = Config("");
  c.URLs = {refused, busy.URL(), healthy.URL(), later.URL()};
  auto out = Build(c);
  ASSERT_NE(out, nullptr);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 8u + 2u + 3u);  // the settings, two nodes, the cluster
  EXPECT_THAT(lines[8], StartsWith("[WARN] Elasticsearch node " + refused + " is unreachable: GET " + refused + "/: "));
  EXPECT_EQ(lines[9], "[WARN] Elasticsearch node " + busy.URL() + " answered 503 Service Unavailable at start: busy");
  EXPECT_EQ(lines[10], "[INFO] Successfully connected to Elasticsearch:");
  EXPECT_EQ(busy.Requests().size(), 3u);
  EXPECT_EQ(later.Requests().size(), 1u);

  ASSERT_TRUE(Send(*out, Snapshot()).has_value());
  EXPECT_EQ(healthy.Requests().size(), 2u);
  EXPECT_EQ(later.Requests().size(), 1u);
}

}  // namespace
}  // namespace zavel::output
