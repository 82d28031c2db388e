// The syslog output against a real rsyslogd on the agent's /dev/log: every
// document of a pass must reach the daemon as a well-formed BSD syslog
// message under the metrics tag, with the agent's process id.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "internal/testing/rsyslog.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::RsyslogRecord;

// The documents the stdout output wrote in the first pass: the JSON lines
// between the first "Metrics collected" and the first "Metrics sent" lines.
std::vector<std::string> firstPassDocuments(const std::string& out) {
  std::vector<std::string> docs;
  std::istringstream in(out);
  std::string line;
  bool inPass = false;
  while (std::getline(in, line)) {
    if (line.find("[DEBUG] Metrics collected in ") != std::string::npos) inPass = true;
    if (line.find("[DEBUG] Metrics sent to outputs in ") != std::string::npos) break;
    if (inPass && line.starts_with("{")) docs.push_back(line);
  }
  return docs;
}

TEST(SyslogOutputE2ETest, PassArrivesAtRsyslogdUnderTheMetricsTag) {
  testing::Rsyslogd daemon;
  ASSERT_EQ(daemon.problem(), "");
  DevLog devlog(daemon.socketPath());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();

  testing::TempDir dir;
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true}, "memory": {"enabled": true},
    "output": {"stdout": {"enabled": true}, "syslog": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true, "tag": "zm-agent", "metrics_tag": "zm-metrics:"}
  })");
  Agent agent(dir, {"-config", cfg}, &devlog);
  ASSERT_TRUE(agent.WaitForStdout("Metrics sent to outputs in ", 15s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0);

  // Both outputs walk the same snapshot, so the first pass's stdout
  // documents are exactly what syslog must have received, in that order.
  const auto docs = firstPassDocuments(agent.Stdout());
  ASSERT_FALSE(docs.empty()) << agent.Stdout();
  const auto metrics =
      daemon.WaitFor(docs.size(), [](const RsyslogRecord& r) { return r.programname == "zm-metrics"; });
  ASSERT_GE(metrics.size(), docs.size()) << daemon.Diagnostics();

  const std::string pid = std::to_string(agent.pid());
  for (size_t i = 0; i < metrics.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(metrics[i].syslogtag, "zm-metrics[" + pid + "]:");
    EXPECT_EQ(metrics[i].procid, pid);
    EXPECT_EQ(metrics[i].pri, "30");
    if (i < docs.size()) {
      EXPECT_EQ(metrics[i].msg, " " + docs[i]);  // the daemon keeps the blank after the colon
    }
  }

  // The output's own logger announces itself under the agent's fixed name.
  const auto own = daemon.WaitFor(1, [](const RsyslogRecord& r) {
    return r.programname == "zavel-monitor" && r.msg == " Initialized syslog writer with tag: zm-metrics:";
  });
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].pri, "31");
  EXPECT_EQ(own[0].procid, pid);
}

// The agent's own log lines reach the daemon under the log tag, with the
// agent's pid and the priority of their level, from start to shutdown.
TEST(SyslogOutputE2ETest, AgentLogLinesReachRsyslogd) {
  testing::Rsyslogd daemon;
  ASSERT_EQ(daemon.problem(), "");
  DevLog devlog(daemon.socketPath());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();

  testing::TempDir dir;
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true},
    "output": {"stdout": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "tag": "zm-agent"}
  })");
  Agent agent(dir, {"-config", cfg}, &devlog);
  const auto started = daemon.WaitFor(1, [](const RsyslogRecord& r) {
    return r.programname == "zm-agent" && r.msg == " Zavel Monitor started. Collecting metrics every 1 seconds";
  });
  ASSERT_EQ(started.size(), 1u) << daemon.Diagnostics();
  const auto sent = daemon.WaitFor(1, [](const RsyslogRecord& r) {
    return r.programname == "zm-agent" && r.msg.starts_with(" Metrics sent to outputs in ");
  });
  ASSERT_EQ(sent.size(), 1u) << daemon.Diagnostics();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0);
  const auto stopping = daemon.WaitFor(1, [](const RsyslogRecord& r) {
    return r.programname == "zm-agent" && r.msg == " Received signal terminated, shutting down...";
  });
  ASSERT_EQ(stopping.size(), 1u) << daemon.Diagnostics();

  const std::string pid = std::to_string(agent.pid());
  for (const auto* r : {&started[0], &sent[0], &stopping[0]}) {
    EXPECT_EQ(r->syslogtag, "zm-agent[" + pid + "]:");
    EXPECT_EQ(r->procid, pid);
  }
  EXPECT_EQ(started[0].pri, "30");  // INFO
  EXPECT_EQ(sent[0].pri, "31");     // DEBUG
  EXPECT_EQ(stopping[0].pri, "30");
  // With the console off, the agent's own lines stay off stdout (the output
  // set's start-up lines are always printed).
  EXPECT_EQ(agent.Stdout().find("Zavel Monitor started"), std::string::npos);
}

}  // namespace
}  // namespace zavel::e2e
