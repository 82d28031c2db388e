// The configuration test (-test) on the agent binary: one pass printed at
// once, then one line per enabled output, against real peers on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/testing/es_server.h"
#include "internal/testing/line_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::EsServer;
using testing::LineServer;

// The lines of text from the first one that begins with prefix on.
std::string from(const std::string& text, const std::string& prefix) {
  const size_t at = text.rfind("\n" + prefix);
  return at == std::string::npos ? "" : text.substr(at + 1);
}

class TestModeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(es_.ok());
    logstash_.Start();
  }

  // cpu, memory and the agent's own figures into the outputs given.
  std::string config(const std::string& outputs, bool pretty = false) {
    return WriteConfig(dir_, fmt::format(R"({{
      "cpu": {{"enabled": true}}, "memory": {{"enabled": true}}, "agent": {{"enabled": true}},
      "output": {{"stdout": {{"enabled": true, "pretty": {}}}{}}},
      "log": {{"enabled": true, "level": "info"}}
    }})",
                                         pretty ? "true" : "false", outputs));
  }
  std::string esSection(const std::string& url) const {
    return fmt::format(R"(, "elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}})", url);
  }
  static std::string logstashSection(int port) {
    return fmt::format(
        R"(, "logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "tcp", "timeout_seconds": 2}})",
        port);
  }

  testing::TempDir dir_;
  EsServer es_;
  LineServer logstash_{LineServer::Transport::TCP};
};

// Every peer up: status 0, the pass's documents (pretty, as configured,
// the agent's once) and one OK line per output, and not one metric sent:
// GET / is the cluster's only request, Logstash gets a connection and no
// line, and syslog (found at /dev/log) gets nothing, log lines included.
TEST_F(TestModeE2ETest, LivePeersPass) {
  testing::SyslogListener daemon(dir_.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(daemon.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  const std::string cfg =
      config(esSection(es_.URL()) + R"(, "syslog": {"enabled": true})" + logstashSection(logstash_.port()), true);
  Agent a(dir_, {"-test", "-config", cfg}, &devlog);
  ASSERT_EQ(a.Wait(30s), 0) << a.Stdout();
  const std::string out = a.Stdout();
  EXPECT_EQ(from(out, "stdout: "),
            "stdout: OK\n"
            "elasticsearch: OK: the cluster answered, version 8.11.1, cluster test-cluster\n"
            "syslog: OK: /dev/log (datagram)\n"
            "logstash: OK: connected over tcp\n")
      << out;
  EXPECT_EQ(CountLines(out, R"(  "metric": "agent",)"), 1) << out;
  EXPECT_EQ(CountLines(out, R"(  "metric": "memory.total",)"), 2) << out;
  EXPECT_EQ(CountLines(out, "[INFO] Enabled collectors: CPU, Memory, Agent"), 1) << out;

  const auto requests = es_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /");
  EXPECT_EQ(logstash_.WaitForAccepted(1), 1u);
  EXPECT_TRUE(logstash_.Lines().empty());
  EXPECT_TRUE(daemon.Messages().empty());
}

// A peer down fails the test and its line names the output and why; the
// other outputs are still checked. No syslog output: the run needs no
// syslog socket at all.
TEST_F(TestModeE2ETest, PeerDownFails) {
  const int down = testing::UnusedPort();
  struct Case {
    const char* name;
    std::string outputs;
    std::string lines;  // the check lines, a FAILED line up to its peer's own words
  };
  const Case cases[] = {
      {"cluster down", esSection(fmt::format("http://127.0.0.1:{}", down)) + logstashSection(logstash_.port()),
       fmt::format("stdout: OK\n"
                   "elasticsearch: FAILED: failed to connect to Elasticsearch: GET http://127.0.0.1:{}/: ",
                   down)},
      {"logstash down", esSection(es_.URL()) + logstashSection(down),
       fmt::format("stdout: OK\n"
                   "elasticsearch: OK: the cluster answered, version 8.11.1, cluster test-cluster\n"
                   "logstash: FAILED: failed to connect to Logstash: dial tcp 127.0.0.1:{}: connect: connection "
                   "refused\n",
                   down)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a(dir_, {"-test", "-config", config(c.outputs)});
    EXPECT_EQ(a.Wait(60s), 1);
    const std::string out = a.Stdout();
    EXPECT_TRUE(from(out, "stdout: ").starts_with(c.lines)) << out;
    EXPECT_EQ(CountLines(out, R"("metric":"agent")"), 1) << out;  // compact documents
  }
}

// The command line and the configuration fail as they do at start; with no
// output enabled the agent would not start, so the test fails too.
TEST_F(TestModeE2ETest, CommandLineAndConfigurationErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stdoutEnd;  // the end of stdout, from the start of a line
    std::string stderrHas;
  };
  const std::string missing = dir_.Path("absent.json");
  const std::string cutShort = dir_.WriteFile("cut.json", R"({"cpu": {)");
  const std::string noOutput = dir_.WriteFile("none.json", R"({"cpu": {"enabled": true}})");
  const Case cases[] = {
      {"usage lists -test", {"-h"}, 0, "", "\n  -test\n"},
      {"cut short", {"-test", "-config", cutShort}, 1, "Failed to load configuration: unexpected EOF\n", ""},
      {"missing file",
       {"-config", missing, "-test"},
       1,
       "Failed to load configuration: open " + missing + ": no such file or directory\n",
       ""},
      {"no output", {"-test", "-config", noOutput}, 1, "outputs: FAILED: no output is enabled\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a(dir_, c.args);
    EXPECT_EQ(a.Wait(30s), c.status);
    const std::string out = a.Stdout();
    EXPECT_TRUE(out == c.stdoutEnd || out.ends_with("\n" + c.stdoutEnd)) << out;
    EXPECT_NE(a.Stderr().find(c.stderrHas), std::string::npos) << a.Stderr();
  }
}

}  // namespace
}  // namespace zavel::e2e
