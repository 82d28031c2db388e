// The configuration test (-test) on the agent binary: one pass printed at
// once, then one line per enabled output, against real peers on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/queue/queue.h"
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

// What would stop the start stops the test, and what the start warns the
// test warns: the queue opened as the start opens it (a directory that
// cannot be created fails; a file held by the agent that runs now does
// not), a daily index name the cluster refuses, a Logstash protocol that
// is neither tcp nor udp, a configuration with a password that others may
// read.
TEST_F(TestModeE2ETest, FailsAndWarnsAsTheStartDoes) {
  const std::string held = dir_.Path("held");
  ASSERT_EQ(::mkdir(held.c_str(), 0700), 0);
  auto holder = queue::Queue::Open(held + "/logstash.db", 1 << 20);  // as a running agent holds it
  ASSERT_TRUE(holder) << holder.error().message();
  const std::string ls = logstashSection(logstash_.port());
  struct Case {
    const char* name;
    std::string outputs;  // after stdout
    std::string rest;     // more top-level sections
    mode_t mode;
    int status;
    std::vector<std::string> has;  // lines of stdout (from their start) that must be there
  };
  const std::string udpWarn =
      R"([WARN] Logstash protocol "UDP" is neither "tcp" nor "udp": the output connects over TCP (only "udp", in )"
      "lower case, selects UDP)";
  const Case cases[] = {
      {"queue directory cannot be created",
       ls,
       R"(, "queue": {"enabled": true, "directory": "/proc/op-queue"})",
       0600,
       1,
       {"queue: FAILED: create directory /proc/op-queue: no such file or directory\n"}},
      {"queue opens",
       ls,
       fmt::format(R"(, "queue": {{"enabled": true, "directory": "{}"}})", dir_.Path("q/a")),
       0600,
       0,
       {"queue: OK: " + dir_.Path("q/a") + ": logstash.db 0 documents waiting; "}},
      {"queue held by a running agent",
       ls,
       fmt::format(R"(, "queue": {{"enabled": true, "directory": "{}"}})", held),
       0600,
       0,
       {"queue: OK: " + held + ": logstash.db in use by a running agent; "}},
      {"empty index",
       R"(, "elasticsearch": {"enabled": true, "url": "http://127.0.0.1:1", "index": ""})",
       "",
       0600,
       1,
       {"Failed to load configuration: output.elasticsearch.index is empty: the daily index would be \"-YYYYMMDD\", "
        "which must not start with '-'\n"}},
      {"protocol in capitals",
       fmt::format(R"(, "logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "UDP"}})",
                   logstash_.port()),
       "",
       0600,
       0,
       {udpWarn, "logstash: OK: connected over tcp\n"}},
      {"password readable by others",
       fmt::format(R"(, "elasticsearch": {{"enabled": true, "url": "{}", "index": "zm", "username": "u", )"
                   R"("password": "p"}})",
                   es_.URL()),
       "",
       0644,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConfig(
        dir_, fmt::format(R"({{"cpu": {{"enabled": true}}, "output": {{"stdout": {{"enabled": true}}{}}}{}}})",
                          c.outputs, c.rest));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::vector<std::string> has = c.has;
    if (c.mode == 0644) {
      has.push_back("[WARN] Configuration file " + path +
                    " is readable by other users; it may hold passwords: chmod 600 it\n");
    }
    Agent a(dir_, {"-test", "-config", path});
    EXPECT_EQ(a.Wait(30s), c.status);
    const std::string out = a.Stdout();
    for (const std::string& line : has) {
      const bool logLine = line.starts_with("[");
      EXPECT_NE(out.find(logLine ? " " + line : line), std::string::npos) << line << "\n" << out;
      if (!logLine) {
        EXPECT_TRUE(out.starts_with(line) || out.find("\n" + line) != std::string::npos) << out;
      }
    }
  }
}

// A device or interface filter that matches nothing on this host is warned
// about (the collector would measure nothing for it); one that matches
// something here, or a filter that collect_all overrides, is not.
TEST_F(TestModeE2ETest, WarnsAboutFiltersThatMatchNothingHere) {
  std::string device;  // one this host has done I/O on, when it has any
  {
    std::ifstream in("/proc/diskstats");
    for (std::string line; device.empty() && std::getline(in, line);) {
      std::istringstream fields(line);
      std::string major, minor, name, count;
      fields >> major >> minor >> name;
      while (fields >> count) {
        if (count != "0") device = name;
      }
    }
  }
  struct Case {
    const char* name;
    std::string sections;
    std::vector<std::string> warned;  // the entries warned about, in order
  };
  const std::string devices = device.empty() ? R"(["nodisk9"])" : fmt::format(R"(["nodisk9", "{}"])", device);
  const Case cases[] = {
      {"disk devices",
       fmt::format(R"("disk": {{"enabled": true, "devices": {}}})", devices),
       {"disk.devices \"nodisk9\""}},
      {"disk devices with collect_all",
       fmt::format(R"("disk": {{"enabled": true, "collect_all": true, "devices": {}}})", devices),
       {}},
      {"interfaces",
       R"("network": {"enabled": true, "interfaces": ["LO", "nonet9"]})",
       {"network.interfaces \"nonet9\""}},
      {"no filter", R"("disk": {"enabled": true}, "network": {"enabled": true})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        WriteConfig(dir_, fmt::format(R"({{{}, "output": {{"stdout": {{"enabled": true}}}}}})", c.sections));
    Agent a(dir_, {"-test", "-config", path});
    EXPECT_EQ(a.Wait(30s), 0);
    const std::string out = a.Stdout();
    std::vector<std::string> warned;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("[WARN] ");
      const size_t entry = line.find(" entry ");
      if (at == std::string::npos || entry == std::string::npos || line.find(" matches no ") == std::string::npos)
        continue;
      warned.push_back(line.substr(at + 7, entry - at - 7) +
                       line.substr(entry + 6, line.find(" matches no ") - entry - 6));
    }
    EXPECT_EQ(warned, c.warned) << out;
  }
}

}  // namespace
}  // namespace zavel::e2e
