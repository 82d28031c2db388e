#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "internal/config/decode_detail.h"
#include "internal/testing/tempdir.h"

namespace zavel::config {
namespace {

TEST(Parse, EmptyObjectTakesOnlyTheDefaults) {
  auto c = Parse("{}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Collection.IntervalSeconds, 60);
  EXPECT_FALSE(c->CPU.Enabled);
  EXPECT_FALSE(c->Output.Stdout.Enabled);
  EXPECT_FALSE(c->Log.Enabled);
  EXPECT_EQ(c->Log.Level, "");
  EXPECT_EQ(c->Log.Tag, "");
  EXPECT_EQ(c->Log.MetricsTag, "");
  EXPECT_EQ(c->Output.Logstash.MaxRetries, 0);
  EXPECT_EQ(c->Output.Logstash.Timeout, 0);
}

TEST(Parse, EveryKeyReachesItsField) {
  auto c = Parse(R"({
    "collection": {"interval_seconds": 15},
    "cpu": {"enabled": true}, "memory": {"enabled": true}, "system": {"enabled": true},
    "disk": {"enabled": true, "devices": ["sda", "nvme0n1"], "collect_all": true, "mountpoints": ["/", "/var"]},
    "network": {"enabled": true, "interfaces": ["eth0"], "exclude_interfaces": ["lo", "veth.*"], "collect_all": true},
    "process": {"enabled": true, "name_regexes": ["^nginx$"], "collect_all": true},
    "output": {
      "stdout": {"enabled": true, "pretty": true},
      "elasticsearch": {"enabled": true, "url": "http://es:9200", "index": "metrics", "username": "u",
                        "password": "p", "skip_verify": true},
      "syslog": {"enabled": true},
      "logstash": {"enabled": true, "host": "ls", "port": 5044, "protocol": "tcp", "timeout_seconds": 4,
                   "enable_tls": true, "skip_verify": true, "ca_file": "/ca", "cert_file": "/c", "key_file": "/k",
                   "retry_on_failure": true, "max_retries": 7}
    },
    "log": {"enabled": true, "level": "debug", "tag": "t", "metrics_tag": "m", "to_console": true}
  })");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Collection.IntervalSeconds, 15);
  EXPECT_TRUE(c->CPU.Enabled && c->Memory.Enabled && c->System.Enabled);
  EXPECT_TRUE(c->Disk.Enabled && c->Disk.CollectAll);
  EXPECT_EQ(c->Disk.Devices, (std::vector<std::string>{"sda", "nvme0n1"}));
  EXPECT_EQ(c->Disk.Mountpoints, (std::vector<std::string>{"/", "/var"}));
  EXPECT_TRUE(c->Network.Enabled && c->Network.CollectAll);
  EXPECT_EQ(c->Network.Interfaces, (std::vector<std::string>{"eth0"}));
  EXPECT_EQ(c->Network.ExcludeInterfaces, (std::vector<std::string>{"lo", "veth.*"}));
  EXPECT_TRUE(c->Process.Enabled && c->Process.CollectAll);
  EXPECT_EQ(c->Process.NameRegexes, (std::vector<std::string>{"^nginx$"}));
  EXPECT_TRUE(c->Output.Stdout.Enabled && c->Output.Stdout.Pretty);
  const auto& es = c->Output.Elasticsearch;
  EXPECT_TRUE(es.Enabled && es.SkipVerify);
  EXPECT_EQ(es.URL, "http://es:9200");
  EXPECT_EQ(es.Index, "metrics");
  EXPECT_EQ(es.Username, "u");
  EXPECT_EQ(es.Password, "p");
  EXPECT_TRUE(c->Output.Syslog.Enabled);
  const auto& ls = c->Output.Logstash;
  EXPECT_TRUE(ls.Enabled && ls.EnableTLS && ls.SkipVerify && ls.RetryOnFailure);
  EXPECT_EQ(ls.Host, "ls");
  EXPECT_EQ(ls.Port, 5044);
  EXPECT_EQ(ls.Protocol, "tcp");
  EXPECT_EQ(ls.Timeout, 4);
  EXPECT_EQ(ls.CAFile, "/ca");
  EXPECT_EQ(ls.CertFile, "/c");
  EXPECT_EQ(ls.KeyFile, "/k");
  EXPECT_EQ(ls.MaxRetries, 7);
  EXPECT_TRUE(c->Log.Enabled && c->Log.ToConsole);
  EXPECT_EQ(c->Log.Level, "debug");
  EXPECT_EQ(c->Log.Tag, "t");
  EXPECT_EQ(c->Log.MetricsTag, "m");
}

// Files the loader accepts, with the one figure each case is about.
TEST(Parse, AcceptedShapes) {
  struct Case {
    const char* name;
    const char* text;
    int64_t interval;
  };
  const Case cases[] = {
      {"zero interval", R"({"collection":{"interval_seconds":0}})", 60},
      {"negative interval", R"({"collection":{"interval_seconds":-5}})", 60},
      {"interval one", R"({"collection":{"interval_seconds":1}})", 1},
      {"largest interval", R"({"collection":{"interval_seconds":9223372036}})", 9223372036},
      {"upper-case key", R"({"COLLECTION":{"Interval_Seconds":30}})", 30},
      {"long s folds onto s", "{\"collection\":{\"interval_\xC5\xBF\x65\x63onds\":31}}", 31},
      {"exact key wins over folded", R"({"collection":{"interval_seconds":32,"INTERVAL_SECONDS":33}})", 33},
      {"unknown keys ignored at every level",
       R"({"extra":[1,{"a":[]}],"collection":{"what":{"x":1},"interval_seconds":34},"cpu":{"more":"x"}})", 34},
      {"null top level", "null", 60},
      {"null keeps a number", R"({"collection":{"interval_seconds":35}, "collection":{"interval_seconds":null}})", 35},
      {"null keeps a section", R"({"collection":{"interval_seconds":36}, "collection":null})", 36},
      {"duplicate section merges", R"({"collection":{"interval_seconds":37}, "collection":{}})", 37},
      {"later duplicate wins", R"({"collection":{"interval_seconds":38, "interval_seconds":39}})", 39},
      {"stray text after the value", R"({"collection":{"interval_seconds":40}} garbage {)", 40},
      {"negative zero", R"({"collection":{"interval_seconds":-0}})", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Collection.IntervalSeconds, c.interval);
  }
}

TEST(Parse, ListsAndNulls) {
  auto c = Parse(R"({"disk":{"devices":["a","b"],"mountpoints":["/"]},
                     "disk":{"devices":["c"],"mountpoints":null},
                     "process":{"name_regexes":["x",null,""]}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Disk.Devices, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(c->Disk.Mountpoints.empty());
  EXPECT_EQ(c->Process.NameRegexes, (std::vector<std::string>{"x", "", ""}));
}

TEST(Parse, Defaults) {
  struct Case {
    const char* name;
    const char* text;
    const char *level, *tag, *metricsTag;
    int64_t maxRetries, timeout;
  };
  const Case cases[] = {
      {"log on fills its strings", R"({"log":{"enabled":true}})", "info", "zavel-monitor", "zavel-monitor-metrics", 0,
       0},
      {"log on keeps given strings", R"({"log":{"enabled":true,"level":"WARN","tag":"a","metrics_tag":"b"}})", "WARN",
       "a", "b", 0, 0},
      {"log off stays empty", R"({"log":{"enabled":false}})", "", "", "", 0, 0},
      {"logstash off keeps zero", R"({"output":{"logstash":{"enabled":false,"max_retries":0}}})", "", "", "", 0, 0},
      {"logstash on fills", R"({"output":{"logstash":{"enabled":true,"max_retries":-1,"timeout_seconds":0}}})", "", "",
       "", 3, 10},
      {"logstash on keeps given", R"({"output":{"logstash":{"enabled":true,"max_retries":7,"timeout_seconds":2}}})", "",
       "", "", 7, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Log.Level, c.level);
    EXPECT_EQ(r->Log.Tag, c.tag);
    EXPECT_EQ(r->Log.MetricsTag, c.metricsTag);
    EXPECT_EQ(r->Output.Logstash.MaxRetries, c.maxRetries);
    EXPECT_EQ(r->Output.Logstash.Timeout, c.timeout);
  }
}

TEST(Parse, Rejected) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"empty file", "", "EOF"},
      {"only blanks", " \n\t ", "EOF"},
      {"ends inside an object", R"({"cpu":{"enabled":tr)", "unexpected EOF"},
      {"ends after a key", R"({"cpu")", "unexpected EOF"},
      {"ends inside a string", R"({"cpu)", "unexpected EOF"},
      {"string for an integer", R"({"collection":{"interval_seconds":"30"}})",
       "json: cannot unmarshal string into field CollectionConfig.collection.interval_seconds of type int64"},
      {"fraction", R"({"collection":{"interval_seconds":30.5}})",
       "json: cannot unmarshal number 30.5 into field CollectionConfig.collection.interval_seconds of type int64"},
      {"exponent", R"({"collection":{"interval_seconds":3e1}})",
       "json: cannot unmarshal number 3e1 into field CollectionConfig.collection.interval_seconds of type int64"},
      {"beyond 64 bits", R"({"output":{"logstash":{"port":9223372036854775808}}})",
       "json: cannot unmarshal number 9223372036854775808 into field LogstashConfig.output.logstash.port of type "
       "int64"},
      {"number for a boolean", R"({"cpu":{"enabled":1}})",
       "json: cannot unmarshal number into field CPUConfig.cpu.enabled of type bool"},
      {"string for a boolean", R"({"output":{"stdout":{"pretty":"true"}}})",
       "json: cannot unmarshal string into field StdoutConfig.output.stdout.pretty of type bool"},
      {"bool for a string", R"({"log":{"tag":false}})",
       "json: cannot unmarshal bool into field LogConfig.log.tag of type string"},
      {"string for a list", R"({"disk":{"devices":"sda"}})",
       "json: cannot unmarshal string into field DiskConfig.disk.devices of type []string"},
      {"number in a list", R"({"network":{"interfaces":["eth0",5]}})",
       "json: cannot unmarshal number into field NetworkConfig.network.interfaces of type string"},
      {"object in a list", R"({"network":{"interfaces":[{}]}})",
       "json: cannot unmarshal object into field NetworkConfig.network.interfaces of type string"},
      {"array for a section", R"({"cpu":[true]})",
       "json: cannot unmarshal array into field Config.cpu of type CPUConfig"},
      {"number for a nested section", R"({"output":{"syslog":1}})",
       "json: cannot unmarshal number into field OutputConfig.output.syslog of type SyslogConfig"},
      {"first mismatch reported", R"({"cpu":{"enabled":"x"},"memory":{"enabled":2}})",
       "json: cannot unmarshal string into field CPUConfig.cpu.enabled of type bool"},
      {"array at the top", "[1,2]", "json: cannot unmarshal array into value of type Config"},
      {"string at the top", R"("x")", "json: cannot unmarshal string into value of type Config"},
      {"number at the top", "5", "json: cannot unmarshal number into value of type Config"},
      {"interval beyond a nanosecond duration", R"({"collection":{"interval_seconds":9223372037}})",
       "collection.interval_seconds 9223372037 is out of range (at most 9223372036)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A syntax error names the character and what the decoder wanted; it wins
// over a type mismatch earlier in the same value.
TEST(Parse, SyntaxErrorsNameTheCharacter) {
  struct Case {
    const char* text;
    const char* character;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"cpu":{"enabled":x}})", "invalid character 'x': ", "while parsing value"},
      {R"({"cpu":{"enabled":"x"}, })", "invalid character '}': ", "expected string literal"},
      {R"({"cpu" 1})", "invalid character '1': ", "expected ':'"},
      {"{\"cpu\":\x01}", "invalid character '\\x01': ", "while parsing value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Parse(c.text);
    ASSERT_FALSE(r);
    const auto& m = r.error().message();
    EXPECT_TRUE(m.starts_with(c.character)) << m;
    EXPECT_NE(m.find(c.expected), std::string::npos) << m;
    EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
  }
}

TEST(Parse, DeepNestingUnderAnUnknownKeyIsSkipped) {
  std::string text = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"cpu":{"enabled":true}})";
  auto r = Parse(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->CPU.Enabled);
}

TEST(KeyMatchesFolded, Table) {
  EXPECT_TRUE(detail::KeyMatchesFolded("Collect_ALL", "collect_all"));
  EXPECT_TRUE(
      detail::KeyMatchesFolded("\xE2\x84\xAA"
                               "ey_file",
                               "key_file"));
  EXPECT_FALSE(detail::KeyMatchesFolded("collect_al", "collect_all"));
  EXPECT_FALSE(detail::KeyMatchesFolded("collect_alll", "collect_all"));
  EXPECT_FALSE(detail::KeyMatchesFolded("collect-all", "collect_all"));
}

TEST(Load, FileErrors) {
  testing::TempDir dir;
  auto missing = Load(dir.path() + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none.json: no such file or directory");

  auto isDir = Load(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "read " + dir.path() + ": is a directory");

  dir.WriteFile("empty.json", "");
  auto empty = Load(dir.path() + "/empty.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF");

  dir.WriteFile("ok.json", R"({"cpu":{"enabled":true}})");
  auto ok = Load(dir.path() + "/ok.json");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->CPU.Enabled);
}

}  // namespace
}  // namespace zavel::config
