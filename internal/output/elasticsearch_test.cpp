#include "internal/output/elasticsearch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/http/client.h"
#include "internal/output/elasticsearch_detail.h"
#include "internal/testing/es_server.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/tempdir.h"

namespace zavel::output {
namespace {

using collector::FieldMap;
using collector::LabelMap;
using collector::Metric;
using collector::Metrics;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zavel::testing::EsServer;
using zavel::testing::HttpReply;

// Noon on the first of May 2024, host time; a pause moves the clock on at
// once instead of waiting.
std::shared_ptr<zavel::testing::FakeClock> MayFirstClock() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;  // May
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::make_shared<zavel::testing::FakeClock>(Timestamp{std::mktime(&tm), 0, 0});
}

// The pauses of the clock's life, in whole seconds.
std::vector<seconds> Pauses(const zavel::testing::FakeClock& clock) {
  std::vector<seconds> out;
  for (const auto d : clock.Sleeps()) out.push_back(std::chrono::duration_cast<seconds>(d));
  return out;
}

Metric MakeMetric(const char* name, double value, std::optional<LabelMap> labels) {
  Metric m;
  m.Name = name;
  m.Value = value;
  m.Timestamp = Timestamp{1714557600, 500000000, 0};  // 2024-05-01T10:00:00.5Z
  m.Labels = std::move(labels);
  return m;
}

// Three documents, and a fourth that cannot be encoded.
Metrics Snapshot() {
  Metrics m;
  m.Hostname = "web-1";
  m.EditList(collector::kCPU) = {MakeMetric("cpu.usage", 12.5, LabelMap{{"core", "all"}})};
  m.EditList(collector::kMemory) = {MakeMetric("memory.total", 100, LabelMap{{"type", "virtual"}})};
  m.EditList(collector::kMemory)[0].Fields = FieldMap{};
  m.EditList(collector::kSystem) = {MakeMetric("system_load", std::numeric_limits<double>::quiet_NaN(), std::nullopt),
                                    MakeMetric("system_load", 0.5, LabelMap{{"type", "load1"}})};
  return m;
}

constexpr std::string_view kAction = "{ \"index\" : { \"_index\" : \"metrics-20240501\" } }\n";
const std::string kBody = std::string(kAction) +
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

HttpReply Reply(int status, std::string body, bool gzip = false) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.gzip = gzip;
  return r;
}

std::vector<HttpReply> Repeat(const HttpReply& r, size_t n) { return std::vector<HttpReply>(n, r); }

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
    auto out = detail::NewElasticsearchOutput(c, log, withClock ? withClock : clock, limits);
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

  std::shared_ptr<zavel::testing::FakeClock> clock = MayFirstClock();
  std::shared_ptr<logger::Logger> log = logger::Logger::NewCapturing();
};

TEST(DailyIndexNameTest, LocalDateOfTheInstant) {
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved != nullptr ? saved : "";
  struct Case {
    const char* name;
    const char* tz;
    std::string_view index;
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      // 22:30 UTC on 30 April is already 1 May east of Greenwich.
      {"east of UTC crosses midnight", "CET-1CEST,M3.5.0,M10.5.0/3", "metrics", 1714516200, "metrics-20240501"},
      {"UTC", "UTC0", "metrics", 1714516200, "metrics-20240430"},
      {"empty base name", "UTC0", "", 1714557600, "-20240501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(detail::DailyIndexName(c.index, c.t), c.want);
  }
  if (saved != nullptr) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(BulkBodyTest, ActionAndDocumentPerMetricUnencodableLeftOut) {
  std::string body;
  EXPECT_EQ(detail::AppendBulkBody(body, Snapshot(), "metrics-20240501"), 3u);
  EXPECT_EQ(body, kBody);

  // Process records follow the lists; the name label becomes process_name.
  Metrics procs;
  procs.Hostname = "h";
  auto& p = procs.Processes["nginx"];
  p.Timestamp = Timestamp{1714557600, 0, 0};
  p.Labels = LabelMap{{"name", "nginx"}, {"pid", "7"}};
  body.clear();
  EXPECT_EQ(detail::AppendBulkBody(body, procs, "-20240501"), 1u);
  EXPECT_EQ(body,
            "{ \"index\" : { \"_index\" : \"-20240501\" } }\n"
            R"({"fields":null,"hostname":"h","labels":{"pid":"7","process_name":"nginx"},"metric":"nginx",)"
            R"("timestamp":"2024-05-01T10:00:00Z","value":0})"
            "\n");
}

TEST(RejectedItemsTest, OnlyErrorsTrueIsRead) {
  struct Case {
    const char* name;
    std::string_view body;
    std::optional<detail::Rejection> want;
  };
  const Case cases[] = {
      {"all accepted", R"({"took":3,"errors":false,"items":[{"index":{"status":201}}]})", std::nullopt},
      {"not json", "<html>", std::nullopt},
      {"errors true but not json", R"({"errors":true,)", std::nullopt},
      {"errors mentioned only inside a reason",
       R"({"errors":false,"items":[{"index":{"error":{"reason":""errors":true"}}}]})", std::nullopt},
      {"one of two rejected",
       R"({"errors" : true,"items":[{"index":{"status":201}},{"index":{"status":400,"error":)"
       R"({"type":"mapper_parsing_exception","reason":"failed to parse field [value]"}}}]})",
       detail::Rejection{1, "mapper_parsing_exception: failed to parse field [value]"}},
      {"first error named",
       R"({"errors":true,"items":[{"create":{"error":{"type":"a","reason":"x"}}},)"
       R"({"index":{"error":{"type":"b","reason":"y"}}}]})",
       detail::Rejection{2, "a: x"}},
      {"errors without items", R"({"errors":true})", detail::Rejection{0, ""}},
      {"error that is a text", R"({"errors":true,"items":[{"index":{"error":"boom"}}]})", detail::Rejection{1, "boom"}},
      {"error that is an array", R"({"errors":true,"items":[{"index":{"error":[1,"a",{"b":null}]}}]})",
       detail::Rejection{1, R"([1,"a",{"b":null}])"}},
      {"error object without type or reason", R"({"errors":true,"items":[{"index":{"error":{"code":7}}}]})",
       detail::Rejection{1, R"({"code":7})"}},
      {"line feed in a reason", R"({"errors":true,"items":[{"index":{"error":{"type":"t","reason":"a\n[ERROR] b"}}}]})",
       detail::Rejection{1, "t: a\\n[ERROR] b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::RejectedItems(c.body), c.want);
  }

  // An outside value is never re-encoded whole: an error nested 100,000
  // deep is quoted in part, and a reason of any length is cut.
  const std::string deep =
      R"({"errors":true,"items":[{"index":{"error":)" + std::string(100000, '[') + std::string(100000, ']') + "}}]}";
  auto r = detail::RejectedItems(deep);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rejected, 1u);
  EXPECT_EQ(r->first, std::string(1024, '[') + "...");
  const std::string longReason =
      R"({"errors":true,"items":[{"index":{"error":{"type":"t","reason":")" + std::string(5000, 'r') + R"("}}}]})";
  r = detail::RejectedItems(longReason);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "t: " + std::string(1021, 'r') + "... (5003 bytes)");
}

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

TEST_F(ElasticsearchTest, BulkRequestShapeAndKeptConnection) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  auto out = Build(Config(server.URL()));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->Send(Snapshot()).has_value());
  ASSERT_TRUE(out->Send(Snapshot()).has_value());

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
  EXPECT_TRUE(out->Send(empty).has_value());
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
    ASSERT_TRUE(out->Send(Snapshot()).has_value());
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
    ASSERT_TRUE(out->Send(Snapshot()).has_value());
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
  const auto st = out->Send(Snapshot());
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
    const auto st = out->Send(Snapshot());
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
  const auto st = out->Send(Snapshot());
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
  const auto st = out->Send(Snapshot());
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
  auto built = detail::NewElasticsearchOutput(Config(server.URL()), log, clock);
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
  const auto st = out->Send(Snapshot());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "attempt 1 failed: POST " + server.URL() + "/_bulk?refresh=true: answer larger than 64 MiB");
  EXPECT_EQ(server.Requests().size() - before, 1u);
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
    auto out = detail::NewElasticsearchOutput(Config(url), log, clock, ElasticsearchLimits{1, 0});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code(), ErrorCode::TimedOut);
    EXPECT_THAT(Lines().back(), StartsWith("[ERROR] Failed to connect to Elasticsearch: GET " + url + "/: "));
  }
}

// A kept-alive connection dropped under the bulk request: every request on
// the wire counts as one of an attempt's three tries.
TEST_F(ElasticsearchTest, DroppedKeptAliveConnectionIsNotResentUncounted) {
  zavel::testing::DroppingListener listener(1);  // answers the start-up check only
  ASSERT_TRUE(listener.ok());
  auto out = Build(Config("http://127.0.0.1:" + std::to_string(listener.port())));
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(out->Send(Snapshot()).has_value());
  EXPECT_EQ(listener.Requests(), 1u + 4u * 3u);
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

TEST_F(ElasticsearchTest, RedirectIsAnAnswerNotFollowed) {
  EsServer elsewhere;
  EsServer server;
  ASSERT_TRUE(server.ok() && elsewhere.ok());
  auto out = Build(Config("http://elastic:s3cret@127.0.0.1:" + std::to_string(server.port())));
  ASSERT_NE(out, nullptr);
  HttpReply moved = Reply(307, "moved");
  moved.headers = {{"Location", elsewhere.URL() + "/_bulk?refresh=true"}};
  server.Script({moved});
  const auto st = out->Send(Snapshot());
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
    const auto st = out->Send(Snapshot());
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
  const auto st = out->Send(Snapshot());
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
    ASSERT_TRUE((*out)->Send(Snapshot()).has_value());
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
  EXPECT_TRUE(out->Send(Snapshot()).has_value());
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
  ASSERT_TRUE(out->Send(big));
  EXPECT_GT(out->BufferBytes(), size_t{1500} * 1000);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(out->Send(Snapshot()));
  EXPECT_LE(out->BufferBytes(), size_t{64} << 10);
}

}  // namespace
}  // namespace zavel::output
