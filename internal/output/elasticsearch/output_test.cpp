#include "internal/output/elasticsearch/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/output/elasticsearch/test_support.h"
#include "internal/testing/es_server.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/tempdir.h"

namespace zavel::output {
namespace {

using collector::LabelMap;
using collector::Metrics;
using estest::ElasticsearchTest;
using estest::kBody;
using estest::MayFirstClock;
using estest::Pauses;
using estest::Repeat;
using estest::Reply;
using estest::Snapshot;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zavel::testing::EsServer;
using zavel::testing::HttpReply;

TEST_F(ElasticsearchTest, BulkRequestShapeAndKeptConnection) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  auto out = Build(Config(server.URL()));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(Send(*out, Snapshot()).has_value());
  ASSERT_TRUE(Send(*out, Snapshot()).has_value());

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/_bulk?refresh=true");
    EXPECT_EQ(reqs[i].Header("content-type"), "application/json");
    EXPECT_EQ(reqs[i].Header("accept-encoding"), "gzip");
    EXPECT_EQ(reqs[i].Header("expect"), "");
    EXPECT_EQ(reqs[i].Header("authorization"), "");
    EXPECT_EQ(reqs[i].body, kBody);
    // One connection from the start-up check on.
    EXPECT_EQ(reqs[i].remotePort, reqs[0].remotePort);
  }
  EXPECT_TRUE(clock->Sleeps().empty());

  // A snapshot with nothing in it sends nothing.
  Metrics empty;
  EXPECT_TRUE(Send(*out, empty).has_value());
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(ElasticsearchTest, AddressPathIsAPrefixTrailingSlashesGo) {
  struct Case {
    const char* name;
    std::string suffix;
    std::string info;
    std::string bulk;
  };
  const Case cases[] = {
      {"trailing slash", "/", "/", "/_bulk?refresh=true"},
      {"two trailing slashes", "//", "/", "/_bulk?refresh=true"},
      {"path prefix", "/es", "/es/", "/es/_bulk?refresh=true"},
      {"path prefix with slash", "/proxy/es/", "/proxy/es/", "/proxy/es/_bulk?refresh=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsServer server;
    ASSERT_TRUE(server.ok());
    auto out = Build(Config(server.URL() + c.suffix));
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(Send(*out, Snapshot()).has_value());
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, c.info);
    EXPECT_EQ(reqs[1].target, c.bulk);
  }
}

TEST_F(ElasticsearchTest, CredentialsFromAddressElseFromSettings) {
  struct Case {
    const char* name;
    std::string userinfo;  // placed before the host
    std::string username;
    std::string password;
    std::string want;  // Authorization header
  };
  const Case cases[] = {
      {"address wins", "elastic:s3cret@", "cfguser", "cfgpass", "Basic ZWxhc3RpYzpzM2NyZXQ="},
      {"address decoded", "us%40er:p%3Ass@", "", "", "Basic dXNAZXI6cDpzcw=="},
      {"address user without password", "user@", "", "", "Basic dXNlcjo="},
      {"unencoded @ in the password", "elastic:p@ss@", "", "", "Basic ZWxhc3RpYzpwQHNz"},
      {"settings", "", "cfguser", "cfgpass", "Basic Y2ZndXNlcjpjZmdwYXNz"},
      {"user without password sends nothing", "", "cfguser", "", ""},
      {"password without user sends nothing", "", "", "cfgpass", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsServer server;
    ASSERT_TRUE(server.ok());
    auto cfg = Config(fmt::format("http://{}127.0.0.1:{}", c.userinfo, server.port()));
    cfg.Username = c.username;
    cfg.Password = c.password;
    log->ClearCaptured();
    auto out = Build(cfg);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(Send(*out, Snapshot()).has_value());
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("authorization"), c.want);
    EXPECT_EQ(reqs[1].Header("authorization"), c.want);
    for (const auto& line : Lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("cfgpass")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("p%3Ass")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("p@ss")));
    }
  }

  // A server that insists on credentials refuses a client without them.
  EsServer::Options opts;
  opts.requiredAuthorization = "Basic Y2ZndXNlcjpjZmdwYXNz";
  EsServer server(opts);
  auto out = Build(Config(server.URL()));  // the 401 body is JSON: built all the same
  ASSERT_NE(out, nullptr);
  const auto st = Send(*out, Snapshot());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("attempt 1 failed: [401 Unauthorized] {\"error\""));
}

TEST_F(ElasticsearchTest, AnswersDuringAPass) {
  const HttpReply busy = Reply(503, R"({"error":"busy"})");
  struct Case {
    const char* name;
    std::vector<HttpReply> script;
    int64_t timeoutSeconds;
    std::optional<std::string> want;  // error text; nothing: delivered
    size_t requests;                  // bulk requests
    std::vector<seconds> pauses;
  };
  std::vector<HttpReply> threeBusyThenOK = Repeat(busy, 3);
  threeBusyThenOK.push_back(EsServer::BulkAccepted());
  std::vector<HttpReply> twoBusyThenOK = Repeat(busy, 2);
  twoBusyThenOK.push_back(EsServer::BulkAccepted());
  const Case cases[] = {
      {"tries inside one attempt absorb two 503", twoBusyThenOK, 10, std::nullopt, 3, {}},
      {"third 503 ends the first attempt", threeBusyThenOK, 10, std::nullopt, 4, {seconds(1)}},
      {"400 is final",
       {Reply(400, R"({"error":"bad"})")},
       10,
       R"(attempt 1 failed: [400 Bad Request] {"error":"bad"})",
       1,
       {}},
      {"compressed error answer is decoded",
       {Reply(400, R"({"error":"zipped"})", true)},
       10,
       R"(attempt 1 failed: [400 Bad Request] {"error":"zipped"})",
       1,
       {}},
      {"status without a reason phrase", {Reply(599, "x")}, 10, "attempt 1 failed: [599 ] x", 1, {}},
      {"long error body quoted in part",
       {Reply(400, std::string(3000, 'e'))},
       10,
       "attempt 1 failed: [400 Bad Request] " + std::string(1024, 'e') + "... (3000 bytes)",
       1,
       {}},
      {"control characters in an error body escaped",
       {Reply(400, "bad\n[ERROR] forged\r\t\x1b[31m")},
       10,
       "attempt 1 failed: [400 Bad Request] bad\\n[ERROR] forged\\r\\t\\x1b[31m",
       1,
       {}},
      {"always busy: four attempts",
       Repeat(busy, 12),
       10,
       R"(all attempts failed, last error: attempt 4 failed: [503 Service Unavailable] {"error":"busy"})",
       12,
       {seconds(1), seconds(2), seconds(4)}},
      {"429 is retried too",
       Repeat(Reply(429, "slow down"), 12),
       10,
       "all attempts failed, last error: attempt 4 failed: [429 Too Many Requests] slow down",
       12,
       {seconds(1), seconds(2), seconds(4)}},
      {"limit passes during a pause",
       Repeat(busy, 12),
       2,
       "operation timed out after 2 seconds",
       6,
       {seconds(1), seconds(2)}},
      {"every document rejected fails the pass",
       {Reply(200,
              R"({"took":5,"errors":true,"items":[{"index":{"error":{"type":"t","reason":"r1"}}},)"
              R"({"index":{"error":{"type":"t","reason":"r2"}}},{"index":{"error":{"type":"t","reason":"r3"}}}]})")},
       10,
       "attempt 1 failed: [200 OK] all 3 documents rejected, first error: t: r1",
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsServer server;
    ASSERT_TRUE(server.ok());
    clock = MayFirstClock();
    auto out = Build(Config(server.URL()), ElasticsearchLimits{c.timeoutSeconds, 0});
    ASSERT_NE(out, nullptr);
    server.Script(c.script);
    const auto st = Send(*out, Snapshot());
    if (c.want) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), *c.want);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    EXPECT_EQ(server.Requests().size(), 1 + c.requests);
    EXPECT_EQ(Pauses(*clock), c.pauses);
  }
}

// Part of a pass refused: logged with the counts and the first reason, not
// resent (the accepted documents would be indexed twice), and the pass still
// counts as delivered.
TEST_F(ElasticsearchTest, PartlyRejectedPassIsLoggedNotFailed) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  auto out = Build(Config(server.URL()));
  ASSERT_NE(out, nullptr);
  server.Script(
      {Reply(200, R"({"took":5,"errors":true,"items":[{"index":{"status":201}},{"index":{"status":201}},)"
                  R"({"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"bad"}}}]})")});
  const auto st = Send(*out, Snapshot());
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(server.Requests().size(), 2u);
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[ERROR] Elasticsearch rejected 1 of 3 documents, first error: mapper_parsing_exception: bad"),
            lines.end());
  // The snapshot's NaN document was left out with a warning.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[WARN] Failed to marshal metric data: json: unsupported value: NaN"),
            lines.end());
}

// An answer that flags errors but lists no rejected item lost nothing that
// the agent can see: no ERROR line, a warning that the answer was odd.
TEST_F(ElasticsearchTest, ErrorsFlagWithoutARejectedItem) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  auto out = Build(Config(server.URL()));
  ASSERT_NE(out, nullptr);
  server.Script({Reply(200, R"({"took":5,"errors":true,"items":[{"index":{"status":201}},{"index":{"status":201}},)"
                            R"({"index":{"status":201}}]})")});
  log->ClearCaptured();
  const auto st = Send(*out, Snapshot());
  EXPECT_TRUE(st.has_value()) << st.error().message();
  const auto lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[ERROR]"); }),
            0);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[WARN] Elasticsearch flagged errors but rejected none of 3 documents"),
      lines.end());
}

// Answers too large to hold fail the request, at start and in a pass, and
// a pass's oversized answer is not sent again.
TEST_F(ElasticsearchTest, OversizedAnswersFail) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  HttpReply bomb = EsServer::InfoReply();
  bomb.padBytes = 64 << 20;
  bomb.gzip = true;
  server.Script({bomb});
  auto built = NewElasticsearchOutput(Config(server.URL()), log, clock);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().code(), ErrorCode::TooLarge);
  EXPECT_EQ(Lines().back(),
            "[ERROR] Failed to connect to Elasticsearch: GET " + server.URL() + "/: answer larger than 64 MiB");

  auto out = Build(Config(server.URL()));
  ASSERT_NE(out, nullptr);
  HttpReply endless = EsServer::BulkAccepted();
  endless.padBytes = 64 << 20;
  server.Script({endless});
  const size_t before = server.Requests().size();
  const auto st = Send(*out, Snapshot());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "attempt 1 failed: POST " + server.URL() + "/_bulk?refresh=true: answer larger than 64 MiB");
  EXPECT_EQ(server.Requests().size() - before, 1u);
}

// A kept-alive connection dropped under the bulk request: every request on
// the wire counts as one of an attempt's three tries.
TEST_F(ElasticsearchTest, DroppedKeptAliveConnectionIsNotResentUncounted) {
  zavel::testing::DroppingListener listener(1);  // answers the start-up check only
  ASSERT_TRUE(listener.ok());
  auto out = Build(Config("http://127.0.0.1:" + std::to_string(listener.port())));
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(Send(*out, Snapshot()).has_value());
  EXPECT_EQ(listener.Requests(), 1u + 4u * 3u);
}

TEST_F(ElasticsearchTest, RedirectIsAnAnswerNotFollowed) {
  EsServer elsewhere;
  EsServer server;
  ASSERT_TRUE(server.ok() && elsewhere.ok());
  auto out = Build(Config("http://elastic:s3cret@127.0.0.1:" + std::to_string(server.port())));
  ASSERT_NE(out, nullptr);
  HttpReply moved = Reply(307, "moved");
  moved.headers = {{"Location", elsewhere.URL() + "/_bulk?refresh=true"}};
  server.Script({moved});
  const auto st = Send(*out, Snapshot());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "attempt 1 failed: [307 Temporary Redirect] moved");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(ElasticsearchTest, NetworkFailuresAreTriedThreeTimesPerAttempt) {
  zavel::testing::DroppingListener dropping;
  ASSERT_TRUE(dropping.ok());
  struct Case {
    const char* name;
    int port;
  };
  const Case cases[] = {
      {"refused connection", zavel::testing::UnusedPort()},
      {"connection closed before the answer", dropping.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock = MayFirstClock();
    const std::string url = "http://127.0.0.1:" + std::to_string(c.port);
    auto out = BuildUnchecked(url);
    ASSERT_NE(out, nullptr);
    const auto st = Send(*out, Snapshot());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(),
                StartsWith("all attempts failed, last error: attempt 4 failed: POST " + url + "/_bulk?refresh=true: "));
    EXPECT_EQ(Pauses(*clock), (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));
  }
  EXPECT_EQ(dropping.Accepted(), 12u);
}

TEST_F(ElasticsearchTest, SilentClusterRunsIntoTheLimit) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  auto out = BuildUnchecked(server.URL(), 1);
  ASSERT_NE(out, nullptr);
  HttpReply silent = EsServer::BulkAccepted();
  silent.delay = std::chrono::seconds(30);  // cut short when the server stops
  server.Script({silent});
  const auto st = Send(*out, Snapshot());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "operation timed out after 1 seconds");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(clock->Sleeps().empty());
}

// The agent's way in: settings lines and the outcome on the init logger, the
// output's own logger by name, and the daily index from the given clock.
TEST_F(ElasticsearchTest, FactoryFromTheConfiguration) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(zavel::testing::UnusedPort());
  struct Case {
    const char* name;
    std::string url;
    bool loggerFails;
    std::string stdoutText;
    std::vector<std::string> initTail;  // after the settings lines
  };
  const Case cases[] = {
      {"built", server.URL(), false, "", {"[INFO] Successfully initialized Elasticsearch output"}},
      {"own logger fails",
       server.URL(),
       true,
       "Failed to initialize logger for Elasticsearch output: no syslog here\n",
       {"[ERROR] Failed to initialize Elasticsearch output"}},
      {"cluster unreachable", unreachable, false, "", {"[ERROR] Failed to initialize Elasticsearch output"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Output.Elasticsearch = Config(c.url);
    cfg.Output.Elasticsearch.Enabled = true;
    cfg.Output.Elasticsearch.Username = "ops";
    Dependencies deps;
    deps.initLog = logger::Logger::NewCapturing();
    std::vector<std::string> tags;
    deps.newLogger = [&](std::string_view tag, std::string_view level,
                         bool console) -> Result<std::shared_ptr<logger::Logger>> {
      tags.push_back(fmt::format("{} {} {}", tag, level, console));
      if (c.loggerFails) return Fail("no syslog here");
      return log;
    };
    deps.clock = clock;

    zavel::testing::StdoutCapture capture;
    ASSERT_TRUE(capture.ok());
    auto out = NewElasticsearchOutput(cfg, deps);
    EXPECT_EQ(capture.Finish(), c.stdoutText);
    EXPECT_EQ(tags, std::vector<std::string>{"elasticsearch-output debug true"});
    std::vector<std::string> want = {
        "[DEBUG] Configuring Elasticsearch output:",
        "[DEBUG]   - URL: " + c.url,
        "[DEBUG]   - Index: metrics",
        "[DEBUG]   - Username: ops",
        "[DEBUG]   - SSL Verify: true",
    };
    want.insert(want.end(), c.initTail.begin(), c.initTail.end());
    EXPECT_EQ(deps.initLog->CapturedText(), want);
    if (!out) {
      EXPECT_EQ(out.error().message(), "failed to initialize Elasticsearch output");
      continue;
    }
    ASSERT_TRUE(zavel::testing::SendPass(**out, Snapshot(), clock->WallNow().seconds).has_value());
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, kBody);  // the first of May: the clock's date
  }
}

TEST_F(ElasticsearchTest, TlsVerifiesUnlessSkipVerify) {
  zavel::testing::TempDir dir;
  EsServer::Options opts;
  if (!zavel::testing::MakeSelfSignedCert(dir.path(), &opts.certFile, &opts.keyFile)) {
    GTEST_SKIP() << "openssl cannot make a certificate here";
  }
  EsServer server(opts);
  ASSERT_TRUE(server.ok());

  auto c = Config(server.URL());
  EXPECT_EQ(Build(c), nullptr);  // self-signed: not trusted
  EXPECT_THAT(Lines().back(), StartsWith("[ERROR] Failed to connect to Elasticsearch: GET " + server.URL() + "/: "));
  EXPECT_TRUE(server.Requests().empty());

  c.SkipVerify = true;
  log->ClearCaptured();
  auto out = Build(c);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Lines()[7], "[DEBUG]   - SSL Verification: false");
  EXPECT_TRUE(Send(*out, Snapshot()).has_value());
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, kBody);
}

// One pass with a 1.5 MB document (a huge command line) must not pin its
// buffer: two passes later the output holds about what small passes take.
TEST_F(ElasticsearchTest, GrownBufferIsGivenBack) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  auto out = Build(Config(server.URL()));
  ASSERT_NE(out, nullptr);
  Metrics big = Snapshot();
  big.EditList(collector::kCPU)[0].Labels = LabelMap{{"cmdline", std::string(size_t{1500} * 1000, 'x')}};
  ASSERT_TRUE(Send(*out, big));
  EXPECT_GT(out->BufferBytes(), size_t{1500} * 1000);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Send(*out, Snapshot()));
  EXPECT_LE(out->BufferBytes(), size_t{64} << 10);
}

}  // namespace
}  // namespace zavel::output
