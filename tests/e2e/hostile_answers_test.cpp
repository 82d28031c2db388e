// Answers a peer makes as large as it likes, under the agent binary: the
// agent's peak resident memory (VmHWM) may grow by a bounded amount only,
// whatever the cluster sends.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::EsServer;
using testing::HttpReply;

// The peak resident set of a process, in KiB; -1 when unknown.
int64_t peakKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

constexpr int64_t kMaxGrowthKiB = 16 * 1024;

class HostileAnswersE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  }

  testing::TempDir dir;
  testing::SyslogListener listener{dir.Path("log.sock"), testing::SyslogListener::Type::Datagram};
  DevLog devlog{listener.path()};
};

// Three busy answers with a 48 MiB body each (one attempt's tries), plain
// and compressed, then an accepted one: the pass goes through, and the
// bodies never stay in the agent's memory.
TEST_F(HostileAnswersE2ETest, LargeBusyAnswersLeaveThePeakNearlyWhereItWas) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    EsServer es;
    ASSERT_TRUE(es.ok());
    HttpReply busy;
    busy.status = 503;
    busy.body = std::string(size_t{48} << 20, 'b');
    busy.gzip = gzip;
    es.Script({EsServer::InfoReply(), busy, busy, busy});
    Agent agent(dir,
                {"-config", WriteConfig(dir, fmt::format(R"({{
                  "collection": {{"interval_seconds": 1}},
                  "cpu": {{"enabled": true}},
                  "output": {{"elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}}}},
                  "log": {{"enabled": true, "level": "info", "to_console": true}}
                }})",
                                                         es.URL()))},
                &devlog);
    ASSERT_TRUE(agent.WaitForStdout("Zavel Monitor started", 10s)) << agent.Stdout();
    const int64_t before = peakKiB(agent.pid());
    ASSERT_GT(before, 0);
    // The info request, three busy answers and the bulk that went through.
    ASSERT_GE(es.WaitForRequests(5, 20s).size(), 5u);
    ASSERT_TRUE(agent.Running());
    const int64_t after = peakKiB(agent.pid());
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    RecordProperty(gzip ? "gzipPeakGrowthKiB" : "plainPeakGrowthKiB", std::to_string(after - before));
    EXPECT_LE(after - before, kMaxGrowthKiB) << "peak before " << before << " KiB, after " << after << " KiB";
  }
}

}  // namespace
}  // namespace zavel::e2e
