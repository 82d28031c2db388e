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

TEST(SyslogOutputE2E, PassArrivesAtRsyslogdUnderTheMetricsTag) {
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

}  // namespace
}  // namespace zavel::e2e
