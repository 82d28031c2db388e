/*
 * Feeds JSON text to Parse and file paths to Load, then compares the resulting configuration
 * fields or the full error text with literal expectations. Most tests are tables: a local struct
 * describes a row, an array holds the rows, and one loop runs them, with SCOPED_TRACE naming the
 * row that failed. A result must be checked for success before its fields are read, and for
 * failure before its error is read, so ASSERT guards come first in the loops. The tests share no
 * state, and the Load tests put their files in a temporary directory of their own. Messages are
 * compared whole, so rewording an error means changing its row here.
 */
#include "internal/config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "internal/testing/tempdir.h"

namespace zavel::config {
namespace {

// Pins what a caller sees when the file says nothing. The interval falls back to 60 at once, but
// the log strings and the logstash numbers stay empty or zero, because their defaults depend on
// the section being enabled; the Defaults test covers the enabled side.
TEST(ParseTest, EmptyObjectTakesOnlyTheDefaults) {
  auto c = Parse("{}");
  // ASSERT rather than EXPECT: a failed parse has no configuration to read, so the test has to
  // stop here. The streamed error text is evaluated only when the assertion fails, so error() is
  // not called on a success.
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
  EXPECT_FALSE(c->Agent.Enabled);
}

// Guards the binding between JSON keys and fields. Within a section the strings, numbers and lists
// differ from one another, so two swapped bindings of that sort fail. The values also avoid the
// defaults: an interval of 15 rather than 60, a timeout of 4 rather than 10 and 7 retries rather
// than 3, so a lost value cannot be hidden by a default. A new key belongs both in this text and
// in the expectations.
TEST(ParseTest, EveryKeyReachesItsField) {
  auto c = Parse(R"({
    "collection": {"interval_seconds": 15, "jitter_seconds": 7},
    "cpu": {"enabled": true}, "memory": {"enabled": true}, "system": {"enabled": true},
    "disk": {"enabled": true, "devices": ["sda", "nvme0n1"], "collect_all": true, "mountpoints": ["/", "/var"]},
    "network": {"enabled": true, "interfaces": ["eth0"], "exclude_interfaces": ["lo", "veth.*"], "collect_all": true},
    "process": {"enabled": true, "name_regexes": ["^nginx$"], "collect_all": true},
    "output": {
      "stdout": {"enabled": true, "pretty": true},
      "elasticsearch": {"enabled": true, "url": "http://es:9200", "index": "metrics",
                        "urls": ["http://a:9200", "https://b:9200"], "username": "u",
                        "password": "p", "skip_verify": true},
      "syslog": {"enabled": true},
      "logstash": {"enabled": true, "host": "ls", "port": 5044, "protocol": "tcp", "timeout_seconds": 4,
                   "enable_tls": true, "skip_verify": true, "ca_file": "/ca", "cert_file": "/c", "key_file": "/k",
                   "retry_on_failure": true, "max_retries": 7}
    },
    "log": {"enabled": true, "level": "debug", "tag": "t", "metrics_tag": "m", "to_console": true},
    "agent": {"enabled": true}
  })");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Collection.IntervalSeconds, 15);
  EXPECT_EQ(c->Collection.JitterSeconds, 7);
  EXPECT_TRUE(c->CPU.Enabled && c->Memory.Enabled && c->System.Enabled);
  EXPECT_TRUE(c->Disk.Enabled && c->Disk.CollectAll);
  // The parentheses around the vector are needed: the preprocessor does not treat braces as
  // grouping, so the comma between the elements would otherwise split the macro's arguments.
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
  EXPECT_EQ(es.URLs, (std::vector<std::string>{"http://a:9200", "https://b:9200"}));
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
  EXPECT_TRUE(c->Agent.Enabled);
  // Catches a key in the text above that matches no schema entry: it would be reported here by its
  // dotted path even if no expectation mentions its field.
  EXPECT_TRUE(c->UnknownKeys.empty());
}

// Files the loader accepts, with the one figure each case is about.
TEST(ParseTest, AcceptedShapes) {
  struct Case {
    const char* name;
    // A std::string rather than a C string because one row is put together at run time around a
    // 400-digit number.
    std::string text;
    // Must be 64 bits wide: the largest accepted interval, 9223372036, does not fit in 32.
    int64_t interval;
  };
  // The upper bound comes from nanoseconds: 9223372036 s is 9223372036000000000 ns, just under the
  // int64 maximum of 9223372036854775807, and one second more would pass it. In the long s row,
  // \x65\x63 spell "ec", since a plain e and c are hex digits and would be swallowed by the \xBF
  // escape before them. Duplicates are written to the same field in file order, so 33 replaces 32
  // and 39 replaces 38, while null writes nothing to a number or a section. Huge numbers under
  // unknown keys are dropped before any conversion to an integer.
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
      {"1e400 under an unknown key", R"({"x":1e400,"collection":{"interval_seconds":41}})", 41},
      {"-1e400 under an unknown key", R"({"collection":{"x":-1e400,"interval_seconds":42}})", 42},
      {"1e999 in an unknown list", R"({"x":[1e999],"collection":{"interval_seconds":43}})", 43},
      {"400-digit integer under an unknown key", R"({"x":)" + std::string(400, '9') + R"(,"cpu":{"enabled":true}})",
       60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Collection.IntervalSeconds, c.interval);
  }
}

// Shows the two meanings of null around lists. In place of a list it clears what came before, so
// mountpoints ends up empty; as an element with nothing earlier at its index it becomes an empty
// string, so null and "" look the same in name_regexes. The second devices list writes "c" over
// "a" and has length 1, which cuts "b" off at the end.
TEST(ParseTest, ListsAndNulls) {
  auto c = Parse(R"({"disk":{"devices":["a","b"],"mountpoints":["/"]},
                     "disk":{"devices":["c"],"mountpoints":null},
                     "process":{"name_regexes":["x",null,""]}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Disk.Devices, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(c->Disk.Mountpoints.empty());
  EXPECT_EQ(c->Process.NameRegexes, (std::vector<std::string>{"x", "", ""}));
}

// A list given again is decoded over the earlier one: it takes the later
// length, and a null element keeps what the earlier list held at its index.
TEST(ParseTest, ListGivenTwice) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> devices;
  };
  // The third row depends on elements staying behind until decoding finishes: after ["a","b","c"]
  // and ["x"] the vector holds x, b, c with a counted length of 1, and three nulls then keep all
  // three and raise the length to 3. Trimming at the end of each list would give "x" and two empty
  // strings instead. In the last row the empty list clears the vector, so the null finds nothing
  // at index 0 and appends an empty string.
  const Case cases[] = {
      {"null keeps the earlier element", R"({"disk":{"devices":["a","b"]},"disk":{"devices":[null,"c"]}})", {"a", "c"}},
      {"same key twice in one object", R"({"disk":{"devices":["a","b"],"devices":[null]}})", {"a"}},
      {"a shorter list in between",
       R"({"disk":{"devices":["a","b","c"],"devices":["x"],"devices":[null,null,null]}})",
       {"x", "b", "c"}},
      {"an empty list forgets the earlier one",
       R"({"disk":{"devices":["a","b"],"devices":[],"devices":[null]}})",
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Disk.Devices, c.devices);
  }
}

// Strings are taken as bytes: a byte that is not UTF-8 and an escaped
// surrogate without its partner each become U+FFFD, in keys too.
TEST(ParseTest, BadUnicodeBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    const char* text;
    const char* tag;
  };
  const Case cases[] = {
      {"Latin-1 byte", "{\"log\":{\"tag\":\"caf\xe9\"}}", "caf\uFFFD"},
      {"cut-short sequence, byte by byte", "{\"log\":{\"tag\":\"\xe2\x82x\"}}", "\uFFFD\uFFFDx"},
      {"surrogate written as bytes", "{\"log\":{\"tag\":\"\xed\xa0\x80\"}}", "\uFFFD\uFFFD\uFFFD"},
      {"key with byte 0xff matches nothing", "{\"log\":{\"t\xffg\":\"x\",\"tag\":\"y\"}}", "y"},
      {"lone high surrogate", R"({"log":{"tag":"\ud800"}})", "\uFFFD"},
      {"lone low surrogate", R"({"log":{"tag":"\udc00x"}})", "\uFFFDx"},
      {"high surrogate before a plain escape", R"({"log":{"tag":"\ud800\u0041"}})", "\uFFFDA"},
      {"high surrogate before a pair", R"({"log":{"tag":"\ud800\ud83d\ude00"}})", "\uFFFD\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Log.Tag, c.tag);
  }
}

// Defaults depend on the section's switch as well as on the value. An enabled log fills the
// strings that were left out and keeps given ones as written, "WARN" in capitals included. An
// enabled logstash turns a retry count of -1 into 3 and a timeout of 0 into 10, while a disabled
// one keeps its zeros.
TEST(ParseTest, Defaults) {
  struct Case {
    const char* name;
    const char* text;
    // Expected values in the order the rows give them: the three log strings, then the two
    // logstash numbers. Rows about one section still state what the other holds, which shows that
    // enabling one does not fill the other.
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

TEST(ParseTest, Rejected) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A mismatch names the record type that holds the field, then the dotted path from the top. A
  // wrong value in place of a list is reported against []string, a wrong element against string
  // with the list's own path. The number's text appears only where an integer was wanted, so 30.5
  // is quoted for interval_seconds but 1 is not for a boolean. 3e1 is refused although it equals
  // 30, because only numbers written as plain integers are taken. Input with no value at all gives
  // "EOF"; input that stops inside one gives "unexpected EOF".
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
      {"string for the agent's switch", R"({"agent":{"enabled":"yes"}})",
       "json: cannot unmarshal string into field AgentConfig.agent.enabled of type bool"},
      {"number for a nested section", R"({"output":{"syslog":1}})",
       "json: cannot unmarshal number into field OutputConfig.output.syslog of type SyslogConfig"},
      {"first mismatch reported", R"({"cpu":{"enabled":"x"},"memory":{"enabled":2}})",
       "json: cannot unmarshal string into field CPUConfig.cpu.enabled of type bool"},
      {"array at the top", "[1,2]", "json: cannot unmarshal array into value of type Config"},
      {"string at the top", R"("x")", "json: cannot unmarshal string into value of type Config"},
      {"number at the top", "5", "json: cannot unmarshal number into value of type Config"},
      {"1e400 for an integer", R"({"collection":{"interval_seconds":1e400}})",
       "json: cannot unmarshal number 1e400 into field CollectionConfig.collection.interval_seconds of type int64"},
      {"-1e400 for an integer", R"({"output":{"logstash":{"port":-1e400}}})",
       "json: cannot unmarshal number -1e400 into field LogstashConfig.output.logstash.port of type int64"},
      {"400-digit integer for an integer", R"({"output":{"logstash":{"max_retries":)" + std::string(400, '9') + "}}}",
       "json: cannot unmarshal number " + std::string(400, '9') +
           " into field LogstashConfig.output.logstash.max_retries of type int64"},
      {"1e400 for a string", R"({"log":{"tag":1e400}})",
       "json: cannot unmarshal number into field LogConfig.log.tag of type string"},
      {"1e999 for a boolean", R"({"cpu":{"enabled":1e999}})",
       "json: cannot unmarshal number into field CPUConfig.cpu.enabled of type bool"},
      {"1e400 in a list", R"({"disk":{"devices":["a",1e400]}})",
       "json: cannot unmarshal number into field DiskConfig.disk.devices of type string"},
      {"1e400 at the top", "1e400", "json: cannot unmarshal number into value of type Config"},
      {"interval beyond a nanosecond duration", R"({"collection":{"interval_seconds":9223372037}})",
       "collection.interval_seconds 9223372037 is out of range (at most 9223372036)"},
      {"negative jitter", R"({"collection":{"jitter_seconds":-1}})",
       "collection.jitter_seconds -1 is out of range (at least 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    // Has to stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A value out of range is invalid input, whichever key holds it.
  for (const char* text :
       {R"({"collection":{"interval_seconds":9223372037}})", R"({"collection":{"jitter_seconds":-1}})"}) {
    SCOPED_TRACE(text);
    auto r = Parse(text);
    ASSERT_FALSE(r);
    // Checks the error's category, which the message comparison in the loop above cannot see.
    EXPECT_TRUE(r.error().Is(ErrorCode::InvalidInput));
  }
}

// A syntax error names the first byte that cannot continue the value and
// what was looked for there; it wins over a type mismatch earlier in the
// same value.
TEST(ParseTest, SyntaxErrorsNameTheCharacter) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Decode scans the whole value before it fills any field, so the second row reports the stray
  // brace and not the string given for a boolean. In {"a":01} the zero already completes the
  // number, which is why the 1 is faulted as text after the pair. The character shown is a single
  // byte taken as a code point: of the two bytes \xc3\xa9 only the first is named, as U+00C3, and
  // \x80 is printed as an escape because it is a control character.
  const Case cases[] = {
      {R"({"cpu":{"enabled":x}})", "invalid character 'x' looking for beginning of value"},
      {R"({"cpu":{"enabled":"x"}, })", "invalid character '}' looking for beginning of object key string"},
      {R"({"cpu" 1})", "invalid character '1' after object key"},
      {"{\"cpu\":\x01}", "invalid character '\\x01' looking for beginning of value"},
      {"{t", "invalid character 't' looking for beginning of object key string"},
      {R"({"x":{"memory":{}}f)", "invalid character 'f' after object key:value pair"},
      {R"({"a":true false})", "invalid character 'f' after object key:value pair"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {R"({"a":nul x})", "invalid character ' ' in literal null (expecting 'l')"},
      {R"({"a":fals})", "invalid character '}' in literal false (expecting 'e')"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
      {R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":'x'})", "invalid character '\\'' looking for beginning of value"},
      {R"({"a":\})", "invalid character '\\\\' looking for beginning of value"},
      {"{\"a\":\xc3\xa9}", "invalid character 'Ã' looking for beginning of value"},
      {"{\"a\":\x80}", "invalid character '\\u0080' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // Rows have no name here, so the input itself identifies the failing one.
    SCOPED_TRACE(c.text);
    auto r = Parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The decoder skips an ignored value with a counter instead of a frame or a call per level: the
// first bracket sets it to 1, the other 99999 raise it to 100000, and the closing brackets bring
// it back to 0. The cpu section placed after the brackets proves that decoding resumes at the
// right level. Handling the nesting by recursion could exhaust the stack at this depth.
TEST(ParseTest, DeepNestingUnderAnUnknownKeyIsSkipped) {
  std::string text = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"cpu":{"enabled":true}})";
  auto r = Parse(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->CPU.Enabled);
}

TEST(LoadTest, FileErrors) {
  testing::TempDir dir;
  auto missing = Load(dir.path() + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none.json: no such file or directory");

  // Opening a directory for reading succeeds on Linux and the failure comes with the first read,
  // hence "read" in this message where the missing file has "open".
  auto isDir = Load(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "read " + dir.path() + ": is a directory");

  // An empty file is read without trouble and fails in parsing, so the message is the parser's
  // bare "EOF" with no path in front.
  dir.WriteFile("empty.json", "");
  auto empty = Load(dir.path() + "/empty.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF");

  dir.WriteFile("ok.json", R"({"cpu":{"enabled":true}})");
  auto ok = Load(dir.path() + "/ok.json");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->CPU.Enabled);
}

// The limit is on the file, whatever follows the first value; a device or
// a pipe reports no size, so the read itself must stop.
TEST(LoadTest, FileSizeLimit) {
  testing::TempDir dir;
  const std::string value = R"({"cpu":{"enabled":true}})";
  // Writes a small valid configuration and then stretches the file to the exact size, which avoids
  // building megabytes of text. The zero bytes count towards the limit but come after the first
  // value, so the parser ignores them as it does other trailing text.
  auto sized = [&](const char* name, size_t size) {
    const std::string path = dir.WriteFile(name, value);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns the path.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);  // the rest reads as zero bytes
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    bool loads;
  };
  // The files are created while this array is being initialised, so they exist before the loop
  // starts. The first two rows differ by a single byte, which pins the limit as inclusive.
  // /dev/zero never ends, so a loader that trusted the reported size or read to the end would not
  // come back.
  const Case cases[] = {
      {"exactly the limit", sized("limit.json", kMaxFileBytes), true},
      {"one byte past the limit", sized("past.json", kMaxFileBytes + 1), false},
      {"endless device", "/dev/zero", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Load(c.path);
    if (c.loads) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->CPU.Enabled);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read " + c.path + ": file is larger than 16 MiB");
    EXPECT_TRUE(r.error().Is(ErrorCode::TooLarge));
  }
}

// The base of the daily index name goes into every bulk action line as it
// is: a name the cluster would refuse, or one that breaks the line, fails the
// load while the output is on.
TEST(ParseTest, ElasticsearchIndexName) {
  struct Case {
    const char* name;
    // The text is pasted between quotes in the JSON, so a row needs two levels of escaping:
    // "bad\\nname" here is bad\nname in the file and holds a line feed once parsed.
    std::string index;  // as written in the file, JSON escapes included
    bool enabled;
    std::string error;  // empty: loads
  };
  // The daily name adds a hyphen and eight digits, 9 bytes, so a base of 246 bytes gives exactly
  // 255.
  const std::string longest(kMaxIndexBytes, 'a');
  const std::string prefix = "output.elasticsearch.index ";
  // The order of the checks shows where two rules are broken: "Bad\nName" is reported for its
  // control character, not its capital. Lower case is judged by Unicode, so title case U+01C5 is
  // refused while accented small letters pass. Lengths are in bytes, and an overlong name is
  // quoted up to 255 of them without splitting a character: after 254 letters a two-byte é would
  // end at 256, so the quote stops at 254 although the full length is given as 258. With the
  // output off no name is checked, not even an empty one.
  const Case cases[] = {
      {"plain", "zavel-metrics", true, ""},
      {"empty: the daily name would start with a hyphen", "", true,
       R"(output.elasticsearch.index is empty: the daily index would be "-YYYYMMDD", which must not start with '-')"},
      {"empty with the output off", "", false, ""},
      {"output off", "Bad\\nName", false, ""},
      {"longest", longest, true, ""},
      {"lowercase letters beyond ASCII", "m\u00e9triques-stra\u00dfe-\u00b5\u017f\u03c2", true, ""},
      {"dots inside", "a..b.", true, ""},
      {"upper case", "Metrics", true, prefix + R"("Metrics" is invalid: must be lowercase)"},
      {"upper case beyond ASCII", "m\u00c9trics", true, prefix + "\"m\u00c9trics\" is invalid: must be lowercase"},
      {"dotted capital I", "\u0130", true, prefix + "\"\u0130\" is invalid: must be lowercase"},
      {"title case", "\u01c5", true, prefix + "\"\u01c5\" is invalid: must be lowercase"},
      {"line feed", "bad\\nname", true, prefix + R"("bad\nname" is invalid: must not contain control characters)"},
      {"upper case and a line feed", "Bad\\nName", true,
       prefix + R"("Bad\nName" is invalid: must not contain control characters)"},
      {"C1 control", "a\\u0085b", true, prefix + R"("a\u0085b" is invalid: must not contain control characters)"},
      {"quotation mark", "a\\\"b", true, prefix + R"("a\"b" is invalid: must not contain '"')"},
      {"backslash", "a\\\\b", true, prefix + R"("a\\b" is invalid: must not contain '\')"},
      {"space", "a b", true, prefix + R"("a b" is invalid: must not contain ' ')"},
      {"colon", "a:b", true, prefix + R"("a:b" is invalid: must not contain ':')"},
      {"dot", ".", true, prefix + R"("." is invalid: must not be "." or "..")"},
      {"two dots", "..", true, prefix + R"(".." is invalid: must not be "." or "..")"},
      {"leading hyphen", "-x", true, prefix + R"("-x" is invalid: must not start with '-', '_' or '+')"},
      {"leading underscore", "_x", true, prefix + R"("_x" is invalid: must not start with '-', '_' or '+')"},
      {"leading plus", "+x", true, prefix + R"("+x" is invalid: must not start with '-', '_' or '+')"},
      {"one byte too long", longest + "a", true,
       prefix + "\"" + longest +
           "a\" is invalid: must be at most 246 bytes, so that the daily name fits in 255 (it is 247)"},
      {"long name shown cut", std::string(300, 'a'), true,
       prefix + "\"" + std::string(255, 'a') +
           "\"... is invalid: must be at most 246 bytes, so that the daily name fits in 255 (it is 300)"},
      {"cut keeps whole code points", std::string(254, 'a') + "\u00e9\u00e9", true,
       prefix + "\"" + std::string(254, 'a') +
           "\"... is invalid: must be at most 246 bytes, so that the daily name fits in 255 (it is 258)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are literal braces to fmt, leaving two placeholders. A bool is formatted as
    // true or false, which is also valid JSON, and the index goes in unescaped.
    auto r =
        Parse(fmt::format(R"({{"output":{{"elasticsearch":{{"enabled":{},"index":"{}"}}}}}})", c.enabled, c.index));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().Is(ErrorCode::InvalidInput));
  }
  // These characters need no JSON escaping, so they can be inserted directly. The string_view
  // keeps the loop off the literal's terminating NUL, which ranging over the array itself would
  // include.
  for (const char bad : std::string_view(R"(/*?<>|,#)")) {
    SCOPED_TRACE(bad);
    auto r = Parse(fmt::format(R"({{"output":{{"elasticsearch":{{"enabled":true,"index":"a{}b"}}}}}})", bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format(R"({}"a{}b" is invalid: must not contain '{}')", prefix, bad, bad));
  }
}

// The delivery queue: off unless enabled, its defaults only when it is on,
// and settings that would fail at the first undelivered pass refused at
// load.
TEST(ParseTest, Queue) {
  struct Case {
    const char* name;
    std::string text;
    QueueConfig want;
  };
  // The expected queue is given as enabled, directory, size. The disabled row keeps -3 because the
  // range is checked only when the queue is on, and the last row spells the section "Queue" to
  // show that it still matches.
  const Case cases[] = {
      {"absent", "{}", {}},
      {"null", R"({"queue":null})", {}},
      {"off keeps what the file says", R"({"queue":{"enabled":false,"max_megabytes":-3}})", {false, "", -3}},
      {"on with defaults", R"({"queue":{"enabled":true}})", {true, "/var/lib/zavel-monitor/queue", 256}},
      {"on with values", R"({"Queue":{"enabled":true,"directory":"/srv/q","max_megabytes":1}})", {true, "/srv/q", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Queue.Enabled, c.want.Enabled);
    EXPECT_EQ(r->Queue.Directory, c.want.Directory);
    EXPECT_EQ(r->Queue.MaxMegabytes, c.want.MaxMegabytes);
    EXPECT_TRUE(r->UnknownKeys.empty());
  }

  struct Bad {
    const char* name;
    std::string text;
    std::string error;
  };
  // A size of -1 is refused here, unlike logstash's max_retries, where -1 is replaced by a
  // default. "/a\0b" is refused even though it starts with a slash: system calls end a path at the
  // NUL and would use /a. The last two rows never enable the queue and still fail, because a wrong
  // type is found while decoding, before the switch matters.
  const Bad bad[] = {
      {"negative size", R"({"queue":{"enabled":true,"max_megabytes":-1}})",
       "queue.max_megabytes -1 is out of range (1 to 1048576)"},
      {"size past the limit", R"({"queue":{"enabled":true,"max_megabytes":1048577}})",
       "queue.max_megabytes 1048577 is out of range (1 to 1048576)"},
      {"relative directory", R"({"queue":{"enabled":true,"directory":"var/q\n"}})",
       R"(queue.directory "var/q\n" must be an absolute path)"},
      {"NUL in the directory", R"({"queue":{"enabled":true,"directory":"/a\u0000b"}})",
       R"(queue.directory "/a\x00b" must be an absolute path)"},
      {"size as a string", R"({"queue":{"max_megabytes":"256"}})",
       "json: cannot unmarshal string into field QueueConfig.queue.max_megabytes of type int64"},
      {"queue as a boolean", R"({"queue":true})",
       "json: cannot unmarshal bool into field Config.queue of type QueueConfig"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParseTest, UnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> unknown;
  };
  // Paths use the file's own spelling, so "CPU.Enable" keeps its capitals, whereas mismatch
  // messages use the schema's keys. An unknown section is listed once and its contents are
  // skipped, so "memroy" brings no "memroy.enabled". Order is that of first appearance, and a
  // repeated path is not added again.
  const Case cases[] = {
      {"misspelt keys at each level",
       R"({"cpu":{"enable":true},"memroy":{"enabled":true},"output":{"logstash":{"hots":"x","port":1}}})",
       {"cpu.enable", "memroy", "output.logstash.hots"}},
      {"nothing under an unknown section",
       R"({"memroy":{"enabled":true,"x":{"y":1}},"extra":[{"a":1}]})",
       {"memroy", "extra"}},
      {"keys as written, folded matches are known", R"({"CPU":{"Enabled":true,"Enable":true}})", {"CPU.Enable"}},
      {"each once", R"({"cpu":{"x":1},"cpu":{"x":2,"y":3},"z":0,"z":0})", {"cpu.x", "cpu.y", "z"}},
      {"control characters escaped", R"({"a\nb":1,"log":{"\u0001":1}})", {R"(a\nb)", R"(log.\x01)"}},
      {"none", R"({"cpu":null,"disk":{"devices":["a"]},"output":{}})", {}},
      {"null file", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->UnknownKeys, c.unknown);
    EXPECT_EQ(r->UnknownKeysNotListed, 0U);
  }

  // Builds five distinct keys more than the list can hold, then repeats k0. That repeat is already
  // listed, so it must not raise the count of unlisted keys above 5.
  std::string many = "{";
  for (size_t i = 0; i < kMaxUnknownKeys + 5; ++i) many += fmt::format(R"("k{}":0,)", i);
  // Also ends the object without a trailing comma, which the pieces added in the loop would
  // otherwise leave before the brace.
  many += R"("k0":0})";
  auto r = Parse(many);
  ASSERT_TRUE(r) << r.error().message();
  // Fatal because back() on an empty vector is undefined. The last listed key being the limit
  // minus one shows that the earliest keys are kept and later ones only counted.
  ASSERT_EQ(r->UnknownKeys.size(), kMaxUnknownKeys);
  EXPECT_EQ(r->UnknownKeys.back(), fmt::format("k{}", kMaxUnknownKeys - 1));
  EXPECT_EQ(r->UnknownKeysNotListed, 5U);
}

}  // namespace
}  // namespace zavel::config
