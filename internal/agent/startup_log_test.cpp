#include "internal/agent/startup_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "internal/testing/tempdir.h"

namespace zavel::agent {
namespace {

TEST(StartupSummaryTest, ListsWhatIsEnabledWithoutPasswords) {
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

TEST(StartupSummaryTest, NothingEnabledAndCollectAllProcesses) {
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

TEST(ConfigurationWarningsTest, UnknownKeysAndNoCollector) {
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
      {"logstash protocol in capitals",
       R"({"cpu":{"enabled":true},"output":{"logstash":{"enabled":true,"protocol":"UDP"}}})",
       {"[WARN] Logstash protocol \"UDP\" is neither \"tcp\" nor \"udp\": the output connects over TCP (only \"udp\", "
        "in "
        "lower case, selects UDP)"}},
      {"logstash protocol misspelt",
       R"({"cpu":{"enabled":true},"output":{"logstash":{"enabled":true,"protocol":"udpp"}}})",
       {"[WARN] Logstash protocol \"udpp\" is neither \"tcp\" nor \"udp\": the output connects over TCP (only \"udp\", "
        "in "
        "lower case, selects UDP)"}},
      {"logstash over tcp", R"({"cpu":{"enabled":true},"output":{"logstash":{"enabled":true,"protocol":"tcp"}}})", {}},
      {"logstash over udp", R"({"cpu":{"enabled":true},"output":{"logstash":{"enabled":true,"protocol":"udp"}}})", {}},
      {"logstash protocol unset", R"({"cpu":{"enabled":true},"output":{"logstash":{"enabled":true}}})", {}},
      {"logstash off", R"({"cpu":{"enabled":true},"output":{"logstash":{"protocol":"UDP"}}})", {}},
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

// The configuration holds a password and the key file a private key: either
// one readable by a group or by everyone is worth a WARN naming the file.
TEST(SecretFileWarningsTest, ReadableByOthers) {
  struct Case {
    const char* name;
    mode_t configMode;
    std::optional<mode_t> keyMode;  // no key_file in the configuration when empty
    std::vector<std::string> want;  // with CONFIG and KEY for the two paths
  };
  const std::vector<Case> cases = {
      {"owner only", 0600, 0600, {}},
      {"owner read only, no key", 0400, std::nullopt, {}},
      {"world-readable configuration",
       0644,
       std::nullopt,
       {"[WARN] Configuration file CONFIG is readable by other users; it may hold passwords: chmod 600 it"}},
      {"group-readable configuration",
       0640,
       0600,
       {"[WARN] Configuration file CONFIG is readable by other users; it may hold passwords: chmod 600 it"}},
      {"other-readable key", 0600, 0604, {"[WARN] Client key file KEY is readable by other users: chmod 600 it"}},
      {"both",
       0644,
       0640,
       {"[WARN] Configuration file CONFIG is readable by other users; it may hold passwords: chmod 600 it",
        "[WARN] Client key file KEY is readable by other users: chmod 600 it"}},
      {"writable by others but not readable", 0622, 0602, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string configPath = dir.WriteFile("config.json", "{}");
    ASSERT_EQ(::chmod(configPath.c_str(), c.configMode), 0);
    config::Config cfg;
    cfg.Output.Elasticsearch.Password = "s3cret";
    const std::string keyPath = dir.WriteFile("client.key", "-----BEGIN PRIVATE KEY-----\n");
    if (c.keyMode) {
      ASSERT_EQ(::chmod(keyPath.c_str(), *c.keyMode), 0);
      cfg.Output.Logstash.KeyFile = keyPath;
    }
    auto log = logger::Logger::NewCapturing();
    LogSecretFileWarnings(*log, cfg, configPath);
    std::vector<std::string> want;
    for (std::string w : c.want) {
      if (auto at = w.find("CONFIG"); at != std::string::npos) w.replace(at, 6, configPath);
      if (auto at = w.find("KEY"); at != std::string::npos) w.replace(at, 3, keyPath);
      want.push_back(std::move(w));
    }
    EXPECT_EQ(log->CapturedText(), want);
  }
  // A key file that is missing is the output's to report; not a warning here.
  config::Config cfg;
  cfg.Output.Logstash.KeyFile = "/nonexistent/client.key";
  auto log = logger::Logger::NewCapturing();
  LogSecretFileWarnings(*log, cfg, "/nonexistent/config.json");
  EXPECT_TRUE(log->CapturedText().empty());
}

// Only a configuration that holds a credential is worth the warning: one
// readable by everyone with nothing secret in it (the demo's) says nothing.
TEST(SecretFileWarningsTest, OnlyWhenTheFileHoldsASecret) {
  struct Case {
    const char* name;
    void (*set)(config::Config&);
    bool secret;
  };
  const std::vector<Case> cases = {
      {"nothing", [](config::Config&) {}, false},
      {"address without user", [](config::Config& c) { c.Output.Elasticsearch.URL = "https://es:9200/a@b"; }, false},
      {"logstash over TLS without a client key",
       [](config::Config& c) {
         c.Output.Logstash.EnableTLS = true;
         c.Output.Logstash.CAFile = "/etc/ssl/ca.pem";
       },
       false},
      {"password", [](config::Config& c) { c.Output.Elasticsearch.Password = "p"; }, true},
      {"user name", [](config::Config& c) { c.Output.Elasticsearch.Username = "u"; }, true},
      {"user in url", [](config::Config& c) { c.Output.Elasticsearch.URL = "https://u:p@es:9200"; }, true},
      {"user in one of urls",
       [](config::Config& c) {
         c.Output.Elasticsearch.URLs = {"http://a:9200", "http://u@b:9200"};
       },
       true},
      {"client key file", [](config::Config& c) { c.Output.Logstash.KeyFile = "/nonexistent/client.key"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string configPath = dir.WriteFile("config.json", "{}");
    ASSERT_EQ(::chmod(configPath.c_str(), 0644), 0);
    config::Config cfg;
    c.set(cfg);
    EXPECT_EQ(HoldsSecrets(cfg), c.secret);
    auto log = logger::Logger::NewCapturing();
    LogSecretFileWarnings(*log, cfg, configPath);
    EXPECT_EQ(log->CapturedText().size(), c.secret ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zavel::agent
