// SIGHUP reloads the configuration of the running agent binary, with real
// peers on loopback: an output added while the others keep their
// connections, the interval changed, invalid files refused while the agent
// goes on, and a reload during an outage that loses none of the backlog.
// SIGUSR1 and SIGUSR2 end nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "internal/testing/es_server.h"
#include "internal/testing/line_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::EsServer;
using testing::HttpReply;
using testing::LineServer;
using Clock = std::chrono::steady_clock;

class ReloadE2ETest : public ListenerTest {
 protected:
  // cpu at the interval, into the outputs given (the "output" section's
  // members), logging at debug on the console; more top-level sections
  // after.
  std::string config(int64_t interval, const std::string& outputs, const std::string& more = "") {
    return WriteConfig(dir_, fmt::format(R"({{
      "collection": {{"interval_seconds": {}}},
      "cpu": {{"enabled": true}},
      "output": {{{}}},
      "log": {{"enabled": true, "level": "debug", "to_console": true}}{}
    }})",
                                         interval, outputs, more));
  }
  static std::string stdoutSection() { return R"("stdout": {"enabled": true})"; }
  static std::string logstashSection(int port) {
    return fmt::format(
        R"("logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "tcp", "timeout_seconds": 2}})",
        port);
  }
  static std::string esSection(const std::string& url) {
    return fmt::format(R"("elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}})", url);
  }

  // Sends SIGHUP and waits for the reload's own line (reloaded or refused).
  static bool reload(Agent& a) {
    const int before = CountLines(a.Stdout(), "[INFO] Configuration reloaded from ") +
                       CountLines(a.Stdout(), "[ERROR] Configuration reload refused");
    a.Signal(SIGHUP);
    return a.WaitForLines("Configuration reload", before + 1, 20s);
  }
  // The text after the last line that holds needle.
  static std::string after(const std::string& text, const std::string& needle) {
    const size_t at = text.rfind(needle);
    if (at == std::string::npos) return "";
    const size_t eol = text.find('\n', at);
    return eol == std::string::npos ? "" : text.substr(eol + 1);
  }
};

// Logstash and stdout running, Elasticsearch added by a reload: the cluster
// gets bulks from then on, the listener keeps its one connection, and
// neither SIGUSR1 nor SIGUSR2 nor a reload ends the agent.
TEST_F(ReloadE2ETest, AddsAnOutputAndKeepsTheOthersConnected) {
  LineServer logstash(LineServer::Transport::TCP);
  logstash.Start();
  EsServer es;
  ASSERT_TRUE(es.ok());
  const std::string path = config(1, stdoutSection() + ", " + logstashSection(logstash.port()));
  Agent a(dir_, {"-config", path}, devlog_.get());
  ASSERT_FALSE(logstash.WaitForLines(1).empty()) << a.Stdout();

  a.Signal(SIGUSR1);
  a.Signal(SIGUSR2);
  ASSERT_TRUE(a.WaitForStdout("[WARN] Received signal user defined signal 2, ignored", 10s)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), "[WARN] Received signal user defined signal 1, ignored"), 1);

  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), "[INFO] Configuration reloaded from " + path + ": no change"), 1) << a.Stdout();

  config(1, stdoutSection() + ", " + esSection(es.URL()) + ", " + logstashSection(logstash.port()));
  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), "[INFO] Received signal hangup, reloading the configuration from " + path), 2);
  EXPECT_EQ(CountLines(a.Stdout(), "[INFO] Configuration reloaded from " + path +
                                       ": outputs: added elasticsearch; kept stdout, logstash"),
            1)
      << a.Stdout();
  const size_t lines = logstash.Lines().size();
  ASSERT_EQ(es.WaitForRequests(3, 15s).size(), 3u) << a.Stdout();  // GET / and two bulks
  ASSERT_FALSE(logstash.WaitForLines(lines + 1).empty());
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(15s), 0) << a.Stdout();
  EXPECT_EQ(logstash.WaitForAccepted(1), 1u);  // kept its connection
  const auto requests = es.Requests();
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /");
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, "/_bulk");
}

// The scrape endpoint across reloads: an unchanged file keeps it as it is,
// like every other output; a new path on the same address is taken up by a
// new listener on the socket the old one held (binding the address again
// would fail while the old one serves).
TEST_F(ReloadE2ETest, ScrapeEndpointKeptOrMovedOnItsAddress) {
  const uint16_t port = FreeLoopbackPort();
  auto withPath = [&](const std::string& metricsPath) {
    return config(1, stdoutSection() + fmt::format(R"(, "prometheus": {{"enabled": true, "listen": "127.0.0.1:{}", )"
                                                   R"("path": "{}"}})",
                                                   port, metricsPath));
  };
  const std::string path = withPath("/metrics");
  Agent a(dir_, {"-config", path}, devlog_.get());
  ASSERT_TRUE(a.WaitForLines("[DEBUG] Metrics collected in ", 1, 20s)) << a.Stdout();
  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), "[INFO] Configuration reloaded from " + path + ": no change"), 1) << a.Stdout();

  withPath("/other");
  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(),
                       "[INFO] Configuration reloaded from " + path + ": outputs: replaced prometheus; kept stdout"),
            1)
      << a.Stdout();
  EXPECT_EQ(HttpGet(port, "/other").first, 200) << a.Stdout();
  EXPECT_EQ(HttpGet(port, "/metrics").first, 404);
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(15s), 0) << a.Stdout();
}

// From an hour to a second: passes start coming; back to an hour: after
// the reload's line no pass starts. Neither depends on how fast the
// machine is.
TEST_F(ReloadE2ETest, ChangesTheInterval) {
  config(3600, stdoutSection());
  Agent a(dir_, {"-config", dir_.Path("config.json")}, devlog_.get());
  ASSERT_TRUE(a.WaitForStdout("Zavel Monitor started. Collecting metrics every 3600 seconds", 10s)) << a.Stdout();
  config(1, stdoutSection());
  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), ": interval 3600 -> 1 seconds"), 1) << a.Stdout();
  ASSERT_TRUE(a.WaitForLines("[DEBUG] Metrics collected in ", 2, 20s)) << a.Stdout();

  config(3600, stdoutSection());
  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), ": interval 1 -> 3600 seconds"), 1) << a.Stdout();
  std::this_thread::sleep_for(2500ms);
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(15s), 0) << a.Stdout();
  EXPECT_EQ(CountLines(after(a.Stdout(), "interval 1 -> 3600 seconds"), "Metrics collected in "), 0) << a.Stdout();
}

// Each invalid file is refused with an ERROR naming why, and the running
// configuration goes on: passes keep reaching stdout and Logstash, whose
// connection is the one it had, and the cluster's output. A valid file
// after them is applied.
TEST_F(ReloadE2ETest, RefusesAnInvalidConfiguration) {
  LineServer logstash(LineServer::Transport::TCP);
  logstash.Start();
  const int down = testing::UnusedPort();
  EsServer es;
  ASSERT_TRUE(es.ok());
  const std::string running = stdoutSection() + ", " + esSection(es.URL()) + ", " + logstashSection(logstash.port());
  const std::string path = config(1, running);
  Agent a(dir_, {"-config", path}, devlog_.get());
  ASSERT_FALSE(logstash.WaitForLines(1).empty()) << a.Stdout();

  struct Case {
    const char* name;
    std::function<void()> write;
    std::string why;  // the reason the ERROR line gives, from its start
  };
  const Case cases[] = {
      {"cut short", [&] { dir_.WriteFile("config.json", R"({"cpu": {)"); }, "unexpected EOF"},
      {"wrong type", [&] { dir_.WriteFile("config.json", R"({"collection": {"interval_seconds": "5"}})"); },
       "json: cannot unmarshal string"},
      {"no output", [&] { config(1, R"("stdout": {"enabled": false})"); }, "no output is enabled"},
      {"invalid index",
       [&] {
         config(1, running + R"(, "elasticsearch": {"enabled": true, "url": "http://127.0.0.1:1", "index": "A"})");
       },
       R"(output.elasticsearch.index "A" is invalid: must be lowercase)"},
      {"changed output cannot start",
       [&] {
         config(1, stdoutSection() + ", " + esSection(fmt::format("http://127.0.0.1:{}", down)) + ", " +
                       logstashSection(logstash.port()));
       },
       "the elasticsearch output could not be built: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    ASSERT_TRUE(reload(a)) << a.Stdout();
    const std::string out = a.Stdout();
    EXPECT_EQ(CountLines(out, "[ERROR] Configuration reload refused, the running configuration goes on: " + c.why), 1)
        << out;
    // The running configuration goes on: a pass after the refusal.
    const int passes = CountLines(out, "[DEBUG] Metrics sent to outputs in ");
    ASSERT_TRUE(a.WaitForLines("[DEBUG] Metrics sent to outputs in ", passes + 1, 20s)) << a.Stdout();
  }
  const size_t lines = logstash.Lines().size();
  ASSERT_GT(logstash.WaitForLines(lines + 1).size(), lines);
  EXPECT_EQ(CountLines(a.Stdout(), "Configuration reloaded from"), 0);

  config(1, running, R"(, "memory": {"enabled": true})");
  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), "[INFO] Configuration reloaded from " + path + ": collectors rebuilt (CPU, Memory)"),
            1)
      << a.Stdout();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(15s), 0) << a.Stdout();
  EXPECT_EQ(logstash.WaitForAccepted(1), 1u);
  const auto requests = es.Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/"; }), 1);
}

// The cluster refuses every pass, so the queue fills; a reload moves the
// output to a second cluster: the new output takes the queue over and
// delivers every refused document there, once, and nothing is lost.
TEST_F(ReloadE2ETest, ReloadDuringAnOutageLosesNothing) {
  EsServer down;
  ASSERT_TRUE(down.ok());
  HttpReply refused;
  refused.status = 500;
  refused.body = "refused";
  std::vector<HttpReply> script = {EsServer::InfoReply()};
  for (int i = 0; i < 1000; ++i) script.push_back(refused);
  down.Script(script);
  EsServer up;
  ASSERT_TRUE(up.ok());
  const std::string queue = fmt::format(R"(, "queue": {{"enabled": true, "directory": "{}"}})", dir_.Path("queue"));
  config(1, esSection(down.URL()), queue);
  Agent a(dir_, {"-config", dir_.Path("config.json")}, devlog_.get());
  ASSERT_TRUE(a.WaitForLines("[INFO] Queued ", 3, 20s)) << a.Stdout();

  config(1, esSection(up.URL()), queue);
  ASSERT_TRUE(reload(a)) << a.Stdout();
  EXPECT_EQ(CountLines(a.Stdout(), ": outputs: replaced elasticsearch"), 1) << a.Stdout();
  ASSERT_TRUE(a.WaitForStdout(" queued documents to Elasticsearch (0 still waiting)", 30s)) << a.Stdout();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(15s), 0) << a.Stdout();

  // Every document the first cluster refused reached the second once.
  std::map<std::string, int> delivered;
  for (const auto& r : up.Requests()) {
    if (r.path != "/_bulk") continue;
    for (auto& [index, doc] : testing::BulkPairs(r.body)) ++delivered[doc];
  }
  size_t refusedDocs = 0;
  for (const auto& r : down.Requests()) {
    if (r.path != "/_bulk") continue;
    for (auto& [index, doc] : testing::BulkPairs(r.body)) {
      ++refusedDocs;
      EXPECT_EQ(delivered.count(doc) ? delivered.at(doc) : 0, 1) << doc;
    }
  }
  EXPECT_GE(refusedDocs, 3u);
  for (const auto& [doc, n] : delivered) EXPECT_EQ(n, 1) << doc;
}

}  // namespace
}  // namespace zavel::e2e
