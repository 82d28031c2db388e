#include "internal/agent/agent.h"

#include <gtest/gtest.h>

namespace zavel::agent {
namespace {

TEST(StartupSummary, ListsWhatIsEnabledWithoutPasswords) {
  config::Config cfg;
  cfg.CPU.Enabled = true;
  cfg.Disk.Enabled = true;
  cfg.Disk.Devices = {"sda", "sdb"};
  cfg.System.Enabled = true;
  cfg.Process.Enabled = true;
  cfg.Process.NameRegexes = {"^sshd$", "nginx"};
  cfg.Output.Stdout.Enabled = true;
  cfg.Output.Elasticsearch.Enabled = true;
  cfg.Output.Elasticsearch.URL = "https://admin:s3cret@es.local:9200";
  cfg.Output.Elasticsearch.Password = "other-secret";
  cfg.Output.Syslog.Enabled = true;
  cfg.Log.MetricsTag = "metrics";
  cfg.Output.Logstash.Enabled = true;
  cfg.Output.Logstash.Host = "ls.local";
  cfg.Output.Logstash.Port = 5044;

  auto log = logger::Logger::NewCapturing();
  LogStartupSummary(*log, cfg, 4);
  const std::string outputs =
      "[INFO] Enabled outputs: stdout, elasticsearch(https://admin:xxxxx@es.local:9200), syslog(metrics), "
      "logstash(ls.local:5044)";
  std::vector<std::string> want = {
      "[INFO] Enabled collectors: CPU, Disk, System, Process",
      outputs,
      "[INFO] Process monitoring: collect_all=false patterns=2",
      "[DEBUG] Process pattern: ^sshd$",
      "[DEBUG] Process pattern: nginx",
      "[INFO] Disk monitoring: collect_all=false devices=[sda sdb] mountpoints=[]",
  };
#if defined(__x86_64__)
  want.insert(want.begin(), "[INFO] System: OS=linux ARCH=amd64 CPUs=4");
#endif
  auto got = log->CapturedText();
#if !defined(__x86_64__)
  got.erase(got.begin());
#endif
  EXPECT_EQ(got, want);
  for (const auto& l : got) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos);
    EXPECT_EQ(l.find("other-secret"), std::string::npos);
  }
}

TEST(StartupSummary, NothingEnabledAndCollectAllProcesses) {
  config::Config cfg;
  auto log = logger::Logger::NewCapturing();
  LogStartupSummary(*log, cfg, 1);
  auto got = log->CapturedText();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "[INFO] Enabled collectors: ");
  EXPECT_EQ(got[2], "[INFO] Enabled outputs: ");

  cfg.Process.Enabled = true;
  cfg.Process.CollectAll = true;
  log->ClearCaptured();
  LogStartupSummary(*log, cfg, 1);
  got = log->CapturedText();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], "[INFO] Collecting all processes");
}

TEST(UsableCPUs, AtLeastOne) { EXPECT_GE(UsableCPUs(), 1); }

TEST(ConfigurationWarnings, UnknownKeysAndNoCollector) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"misspelt key and section",
       R"({"cpu":{"enable":true},"memroy":{"enabled":true},"system":{"enabled":true}})",
       {"[WARN] Unknown configuration keys ignored: [cpu.enable memroy]"}},
      {"nothing enabled",
       R"({"output":{"stdout":{"enabled":true}}})",
       {"[WARN] No collector is enabled: the agent will send no metrics"}},
      {"both",
       R"({"cpu":{"enable":true}})",
       {"[WARN] Unknown configuration keys ignored: [cpu.enable]",
        "[WARN] No collector is enabled: the agent will send no metrics"}},
      {"clean", R"({"cpu":{"enabled":true}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::Parse(c.json);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto log = logger::Logger::NewCapturing();
    LogConfigurationWarnings(*log, *cfg);
    EXPECT_EQ(log->CapturedText(), c.want);
  }
}

}  // namespace
}  // namespace zavel::agent
