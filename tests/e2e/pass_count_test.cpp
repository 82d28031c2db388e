// scripts/soak and scripts/memcheck count passes with scripts/lib/passes.py,
// which knows one document that every pass writes once. Fed what the agent
// really wrote, it must count every pass, or a renamed metric would make
// those scripts report no passes without a failing test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;

// The count printed by the helper, or -1 when it did not run.
int countPasses(const std::string& args) {
  const std::string cmd = "python3 '" ZAVEL_SOURCE_DIR "/scripts/lib/passes.py' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[64] = {};
  const bool read = ::fgets(buf, sizeof buf, p) != nullptr;
  const int status = ::pclose(p);
  if (!read || status != 0) return -1;
  return std::atoi(buf);
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PassCountE2ETest, HelperCountsEveryPassOnStdoutAndSyslog) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();

  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true}, "memory": {"enabled": true}, "system": {"enabled": true},
    "output": {"stdout": {"enabled": true}, "syslog": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true, "tag": "zm-agent", "metrics_tag": "zm-metrics"}
  })");
  Agent agent(dir, {"-config", cfg}, &devlog);
  const std::string delivered = "[DEBUG] Metrics sent to outputs in ";
  ASSERT_TRUE(agent.WaitForLines(delivered, 2, 20s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0);
  const int passes = CountLines(agent.Stdout(), delivered);

  // The shutdown line goes out on the same socket after the last pass.
  std::vector<std::string> messages = listener.Messages();
  const auto shutdownSeen = [&] {
    for (const auto& m : messages) {
      if (m.find("zm-agent[") != std::string::npos && m.find("]: Received signal terminated") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!shutdownSeen() && std::chrono::steady_clock::now() < deadline) {
    messages = listener.WaitFor(messages.size() + 1, 1s);
  }
  ASSERT_TRUE(shutdownSeen());
  std::string wire;
  for (const auto& m : messages) wire += m;

  writeFile(dir.Path("stdout.out"), agent.Stdout());
  writeFile(dir.Path("syslog.out"), wire);
  EXPECT_EQ(countPasses("stdout '" + dir.Path("stdout.out") + "'"), passes) << agent.Stdout();
  EXPECT_EQ(countPasses("syslog zm-metrics '" + dir.Path("syslog.out") + "'"), passes) << wire;
}

}  // namespace
}  // namespace zavel::e2e
