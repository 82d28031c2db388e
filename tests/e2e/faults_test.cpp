// Faults injected into real peers while the agent binary runs: a syslog
// daemon that goes away and comes back, a search cluster that refuses,
// slows down or stalls, and secrets that must never reach a log line. Every
// run uses a one-second interval so that a handful of passes takes seconds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "internal/testing/es_server.h"
#include "internal/testing/rsyslog.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::BulkRequests;
using testing::EsServer;
using testing::HttpReply;
using testing::RsyslogRecord;
using Clock = std::chrono::steady_clock;

// An answer to a bulk request; an empty body stands for the acceptance of
// every document.
HttpReply reply(int status, std::string body = "", std::chrono::milliseconds delay = 0ms) {
  return testing::Reply(status, body.empty() ? EsServer::BulkAccepted().body : std::move(body), delay);
}

// A bulk body that carries documents: action and document lines in pairs,
// every action line naming the daily index of the base name.
void expectDocuments(const std::string& body, const std::string& index) {
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(body.back(), '\n');
  std::istringstream in(body);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (n % 2 == 0) {
      EXPECT_TRUE(line.starts_with("{ \"index\" : { \"_index\" : \"" + index + "-")) << line;
    } else {
      EXPECT_TRUE(line.starts_with("{\"fields\":")) << line;
    }
    ++n;
  }
  EXPECT_GT(n, 0);
  EXPECT_EQ(n % 2, 0);
}

// The metric messages' texts, for cutting them into passes.
std::vector<std::string> texts(const std::vector<RsyslogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.msg);
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The daemon stopped and started again under a running agent: the passes
// while it is away fail, the agent runs on, and the first write after the
// restart reconnects both the metrics channel and the agent's own logger;
// every pass after that arrives whole, in walk order.
TEST(FaultsE2ETest, SyslogDaemonRestartedDuringARun) {
  testing::Rsyslogd daemon;
  ASSERT_EQ(daemon.problem(), "");
  DevLog devlog(daemon.socketPath());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  if (devlog.pinsSocket()) GTEST_SKIP() << "/dev/log is bind-mounted: a restarted daemon's socket is not reachable";

  testing::TempDir dir;
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true},
    "output": {"syslog": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true, "tag": "zm-agent", "metrics_tag": "zm-metrics"}
  })");
  const auto isMetric = [](const RsyslogRecord& r) { return r.programname == "zm-metrics"; };
  const auto isSent = [](const RsyslogRecord& r) {
    return r.programname == "zm-agent" && r.msg.starts_with(" Metrics sent to outputs in ");
  };

  Agent agent(dir, {"-config", cfg}, &devlog);
  ASSERT_EQ(daemon.WaitFor(1, isSent).size(), 1u) << agent.Stdout() << daemon.Diagnostics();
  daemon.Stop();
  const auto before = Passes(texts(daemon.WaitFor(0, isMetric, 0ms)));
  ASSERT_FALSE(before.empty());
  const std::vector<std::string> walk = before.front();  // the first pass, sent whole

  // While the daemon is away every pass fails, on the console only.
  ASSERT_TRUE(agent.WaitForLines("[ERROR] Failed to write metric to syslog: ", 1, 5s)) << agent.Stdout();
  ASSERT_TRUE(agent.WaitForLines("[ERROR] All outputs failed, incrementing error counter", 1, 5s));
  const size_t seen = daemon.Records().size();

  daemon.Start();
  ASSERT_EQ(daemon.problem(), "");
  const auto fresh = [&](const std::function<bool(const RsyslogRecord&)>& match, size_t n) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      auto all = daemon.Records();
      std::vector<RsyslogRecord> out;
      for (size_t i = seen; i < all.size(); ++i) {
        if (match(all[i])) out.push_back(all[i]);
      }
      if (out.size() >= n || Clock::now() > deadline) return out;
      std::this_thread::sleep_for(20ms);
    }
  };
  EXPECT_GE(fresh(isSent, 2).size(), 2u) << agent.Stdout();
  ASSERT_GE(fresh(isMetric, 2 * walk.size()).size(), 2 * walk.size()) << agent.Stdout();

  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");  // nothing on stderr, sanitizer reports included
  EXPECT_EQ(fresh(
                [](const RsyslogRecord& r) {
                  return r.programname == "zm-agent" && r.msg == " Received signal terminated, shutting down...";
                },
                1)
                .size(),
            1u);
  const auto after = Passes(texts(fresh(isMetric, 0)));
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i) + " after the restart");
    EXPECT_EQ(after[i], walk);
  }
  EXPECT_EQ(CountLines(agent.Stdout(), "exiting"), 0);
}

// Bursts of 503 answers, a run of failing bulk requests and a slow answer,
// with the stdout output delivering all along: the client's own tries and
// the attempts absorb the bursts, no pass counts as failed while one output
// succeeds (even more than ten in a row), slow deliveries are reported but
// never end the agent, and every try carries the whole pass.
TEST(FaultsE2ETest, ElasticsearchBurstsFailuresAndSlownessBesideAWorkingOutput) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  EsServer es;
  ASSERT_TRUE(es.ok());

  std::vector<HttpReply> script = {EsServer::InfoReply()};
  // Pass 1: three 503s end the first attempt; the second, a second later, is taken.
  for (int i = 0; i < 3; ++i) script.push_back(reply(503, R"({"error":"busy"})"));
  script.push_back(reply(200));
  // Pass 2: seven 503s take two attempts and the first try of the third:
  // delivered after pauses of 1 and 2 s, so the delivery is slow.
  for (int i = 0; i < 7; ++i) script.push_back(reply(503, R"({"error":"busy"})"));
  script.push_back(reply(200));
  // Passes 3 to 13: a status that is not retried fails each pass at once.
  constexpr int kFailing = 11;
  for (int i = 0; i < kFailing; ++i) script.push_back(reply(500, R"({"error":"boom"})"));
  // Pass 14: accepted, but only after 2.5 s.
  script.push_back(reply(200, "", 2500ms));
  es.Script(script);
  const size_t scripted = script.size() - 1;

  const std::string cfg =
      WriteConfig(dir, OneSecondConfig(R"("stdout": {"enabled": true}, )" + ElasticsearchOutput(es.URL())));
  Agent agent(dir, {"-config", cfg}, &devlog);
  // Two more passes with the default answer after the script ran out.
  WaitForBulks(es, agent, scripted + 2, 40s);
  const auto bulks = BulkRequests(es);
  ASSERT_EQ(bulks.size(), scripted + 2) << agent.Stdout();
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics sent to outputs in ", 2 + kFailing + 3, 5s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "[ERROR] Error sending metrics to output: "), kFailing) << out;
  EXPECT_EQ(CountLines(out,
                       "[ERROR] Error sending metrics to output: attempt 1 failed: [500 Internal Server Error] "
                       "{\"error\":\"boom\"}"),
            kFailing);
  EXPECT_EQ(CountLines(out, "All outputs failed"), 0);
  // Passes 2 and 14 are slow by their script; pass 1 (one 1 s pause) only
  // when the machine is loaded enough to add another second.
  const int slow = CountLines(out, "[ERROR] Collection interval exceeded twice the configured value");
  EXPECT_GE(slow, 2) << out;
  EXPECT_LE(slow, 3) << out;
  EXPECT_EQ(CountLines(out, "exiting"), 0);

  // Every try of a pass carries the same complete body.
  const auto samePass = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) EXPECT_EQ(bulks[i].body, bulks[from].body) << "request " << i;
  };
  samePass(0, 4);
  samePass(4, 8);
  EXPECT_NE(bulks[0].body, bulks[4].body);  // a pass sends only its own snapshot
  for (size_t i : {size_t{0}, size_t{4}, bulks.size() - 2, bulks.size() - 1}) {
    SCOPED_TRACE("request " + std::to_string(i));
    expectDocuments(bulks[i].body, "zm");
    EXPECT_EQ(bulks[i].target, "/_bulk?refresh=true");
  }
}

// Every output failing on every pass ends the agent with status 1: after
// the eleventh quick failure, or in the third pass when each failing
// delivery is also slower than twice the interval.
TEST(FaultsE2ETest, AllOutputsFailingEndTheAgent) {
  struct Case {
    const char* name;
    HttpReply bulk;
    int passes;
    const char* exitLine;
    int slowLines;
    // Requests past the judged passes: a slow delivery leaves the next pass
    // waiting for the output's worker, which starts it as soon as the one
    // before ends, before the loop has judged that one and exited; it then
    // finishes within its own limit, unjudged.
    int laterAtMost;
  };
  const Case cases[] = {
      {"quick failures", reply(500, R"({"error":"boom"})"), 11, "Too many consecutive failures, exiting", 0, 0},
      {"slow failures", reply(400, R"({"error":"bad"})", 2100ms), 3,
       "Collection timing consistently exceeds limits, exiting", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
    DevLog devlog(listener.path());
    if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
    EsServer es;
    ASSERT_TRUE(es.ok());
    std::vector<HttpReply> script = {EsServer::InfoReply()};
    for (int i = 0; i < c.passes + 5; ++i) script.push_back(c.bulk);  // more than the agent lives for
    es.Script(script);

    const std::string cfg = WriteConfig(dir, fmt::format(R"({{
      "collection": {{"interval_seconds": 1}},
      "cpu": {{"enabled": true}},
      "output": {{"elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}}}},
      "log": {{"enabled": true, "level": "debug", "to_console": true, "tag": "zm-agent"}}
    }})",
                                                         es.URL()));
    Agent agent(dir, {"-config", cfg}, &devlog);
    ASSERT_EQ(agent.Wait(std::chrono::seconds(c.passes * 3 + 10)), 1) << agent.Stdout();
    EXPECT_EQ(agent.Stderr(), "");

    const std::string out = agent.Stdout();
    // No retries, and no pass started after the exit.
    EXPECT_GE(BulkRequests(es).size(), static_cast<size_t>(c.passes));
    EXPECT_LE(BulkRequests(es).size(), static_cast<size_t>(c.passes + c.laterAtMost));
    EXPECT_EQ(CountLines(out, "[ERROR] Error sending metrics to output: attempt 1 failed: "), c.passes) << out;
    EXPECT_EQ(CountLines(out, "[ERROR] All outputs failed, incrementing error counter"), c.passes);
    EXPECT_EQ(CountLines(out, "[ERROR] Collection interval exceeded twice the configured value"), c.slowLines);
    EXPECT_EQ(CountLines(out, "exiting"), 1);
    EXPECT_EQ(CountLines(out, "Metrics sent to outputs"), 0);
    EXPECT_EQ(CountLines(out, "Error closing output"), 0);
    EXPECT_EQ(CountLines(out, "Received signal"), 0);
    // The exit line is the last thing the agent logs, on both sides.
    const std::string lastLine = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_NE(lastLine.find(std::string("[ERROR] ") + c.exitLine), std::string::npos) << lastLine;
    const auto msgs = listener.WaitFor(1);
    ASSERT_FALSE(msgs.empty());
    EXPECT_TRUE(msgs.back().starts_with("<27>")) << msgs.back();
    EXPECT_TRUE(msgs.back().ends_with(std::string("]: ") + c.exitLine + "\n")) << msgs.back();
  }
}

// A cluster that takes the bulk request and never answers: the pass ends at
// the ten-second limit with a time-out, the agent runs on, and the next
// pass, started at once for the tick that waited, is delivered.
TEST(FaultsE2ETest, StalledElasticsearchPassEndsAtItsLimit) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  EsServer es;
  ASSERT_TRUE(es.ok());
  es.Script({EsServer::InfoReply(), reply(200, "", 60s)});  // Stop cuts the stall short

  const std::string cfg = WriteConfig(dir, OneSecondConfig(ElasticsearchOutput(es.URL())));
  Agent agent(dir, {"-config", cfg}, &devlog);
  ASSERT_EQ(WaitForBulks(es, agent, 1, 10s), 1u) << agent.Stdout();
  const auto stalled = Clock::now();
  ASSERT_EQ(WaitForBulks(es, agent, 2, 15s), 2u) << agent.Stdout();
  const auto took = Clock::now() - stalled;
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 13s);
  ASSERT_EQ(WaitForBulks(es, agent, 3, 5s), 3u);
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics sent to outputs in ", 2, 5s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "[ERROR] Error sending metrics to output: operation timed out after 10 seconds"), 1) << out;
  EXPECT_EQ(CountLines(out, "[ERROR] All outputs failed, incrementing error counter"), 1);
  EXPECT_EQ(CountLines(out, "[ERROR] Collection interval exceeded twice the configured value"), 1);
  EXPECT_EQ(CountLines(out, "exiting"), 0);
  const auto bulks = BulkRequests(es);
  ASSERT_GE(bulks.size(), 3u);
  EXPECT_EQ(bulks[1].body.empty(), false);
  expectDocuments(bulks[1].body, "zm");
}

// Credentials in the cluster URL and in the section, and a client key for
// the Logstash output: the URL's credentials reach the cluster, and neither
// password nor key material shows on stdout, stderr or syslog; the start-up
// summary shows the URL with its password masked.
TEST(FaultsE2ETest, NoSecretInAnyLogLine) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  EsServer es;
  ASSERT_TRUE(es.ok());

  const std::string urlPassword = "Qv7urlPW-z9";
  const std::string sectionPassword = "Kp3sectionPW-x4";
  const std::string keyMaterial = "Jw5KEYMATERIALq8";
  const std::string keyFile =
      dir.WriteFile("client.key", "-----BEGIN PRIVATE KEY-----\n" + keyMaterial + "\n-----END PRIVATE KEY-----\n");
  const std::string certFile = dir.WriteFile("client.crt", "not a certificate\n");
  const std::string url = fmt::format("http://zm-user:{}@127.0.0.1:{}", urlPassword, es.port());
  const std::string cfg = WriteConfig(dir, fmt::format(R"({{
    "collection": {{"interval_seconds": 1}},
    "cpu": {{"enabled": true}},
    "output": {{
      "elasticsearch": {{"enabled": true, "url": "{}", "index": "zm", "username": "zm-section", "password": "{}"}},
      "logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "enable_tls": true,
                   "cert_file": "{}", "key_file": "{}"}}
    }},
    "log": {{"enabled": true, "level": "debug", "to_console": true}}
  }})",
                                                       url, sectionPassword, testing::UnusedPort(), certFile, keyFile));
  Agent agent(dir, {"-config", cfg}, &devlog);
  ASSERT_EQ(WaitForBulks(es, agent, 1, 10s), 1u) << agent.Stdout();
  ASSERT_TRUE(agent.WaitForStdout("Metrics sent to outputs in ", 5s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  // The URL's credentials win over the section's.
  const std::string basic = "Basic " + base64("zm-user:" + urlPassword);
  for (const auto& r : es.Requests()) EXPECT_EQ(r.Header("authorization"), basic) << r.target;

  const std::string masked = fmt::format("http://zm-user:xxxxx@127.0.0.1:{}", es.port());
  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "[INFO] Enabled outputs: elasticsearch(" + masked + "), logstash(127.0.0.1:"), 1) << out;
  // The key file was read (and refused), so its text had a way to a log line.
  EXPECT_GE(CountLines(out, "[ERROR] Failed to load client certificate: "), 1) << out;
  std::string syslog;
  for (const auto& m : listener.Messages()) syslog += m;
  EXPECT_NE(syslog.find("Enabled outputs: elasticsearch(" + masked + ")"), std::string::npos);
  const std::pair<const char*, std::string> sinks[] = {{"stdout", out}, {"stderr", agent.Stderr()}, {"syslog", syslog}};
  for (const auto& [name, text] : sinks) {
    SCOPED_TRACE(name);
    for (const std::string& secret : {urlPassword, sectionPassword, keyMaterial, base64("zm-user:" + urlPassword)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace zavel::e2e
