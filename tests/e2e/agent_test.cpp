// The agent binary from the outside: command line, start-up failures, the
// timed loop on stdout, and shutdown on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;

using AgentE2ETest = ListenerTest;

// Asking for help is a success (status 0) although the usage text goes to stderr; a command line
// that cannot be parsed ends with status 2, which sets it apart from the status 1 of a failed
// start.
TEST_F(AgentE2ETest, HelpAndBadOptions) {
  {
    Agent a(dir_, {"-h"}, devlog_.get());
    EXPECT_EQ(a.Wait(10s), 0);
    EXPECT_NE(a.Stderr().find("-config string"), std::string::npos) << a.Stderr();
    EXPECT_EQ(a.Stdout(), "");
  }
  {
    Agent a(dir_, {"-nope"}, devlog_.get());
    EXPECT_EQ(a.Wait(10s), 2);
    EXPECT_NE(a.Stderr().find("flag provided but not defined: -nope"), std::string::npos) << a.Stderr();
  }
  {
    // The option is known here but its value is missing.
    Agent a(dir_, {"--config"}, devlog_.get());
    EXPECT_EQ(a.Wait(10s), 2);
  }
}

// -version and --version answer on stdout with the version, the commit and
// the build type, before any configuration is read; the running agent logs
// the same version among its start-up lines.
TEST_F(AgentE2ETest, VersionAndStartupLine) {
  // regex_match must cover the whole output, final line feed included, so any extra line on stdout
  // fails the test. Group 1 is the bare version number, such as 1.2.3.
  const std::regex form(R"(zavel-monitor (\d+\.\d+\.\d+) \(commit ([0-9a-f]+|unknown), \S+ build\)\n)");
  std::string version;
  for (const char* flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    // The path names no file: had the agent tried to load it, the run would end with status 1, as
    // in MissingConfigurationFile.
    Agent a(dir_, {flag, "-config", dir_.Path("absent.json")}, devlog_.get());
    EXPECT_EQ(a.Wait(10s), 0);
    std::smatch m;
    const std::string out = a.Stdout();
    ASSERT_TRUE(std::regex_match(out, m, form)) << out;
    version = m[1];
    EXPECT_EQ(a.Stderr(), "");
  }
  const std::string cfg = WriteConfig(dir_, R"({"cpu": {"enabled": true}, "output": {"stdout": {"enabled": true}}})");
  Agent a(dir_, {"-config", cfg}, devlog_.get());
  ASSERT_TRUE(a.WaitForStdout("Zavel Monitor started.", 10s)) << a.Stdout();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(15s), 0);
  // The version taken from the flag's output is searched for here, so the two places cannot drift
  // apart unnoticed.
  EXPECT_EQ(CountLines(a.Stdout(), "[INFO] Version: " + version + " (commit "), 1) << a.Stdout();
}

TEST_F(AgentE2ETest, MissingConfigurationFile) {
  Agent a(dir_, {"-config", dir_.Path("absent.json")}, devlog_.get());
  EXPECT_EQ(a.Wait(10s), 1);
  // The whole of stdout is compared, so a log line before or after the message would fail too.
  EXPECT_EQ(a.Stdout(),
            "Failed to load configuration: open " + dir_.Path("absent.json") + ": no such file or directory\n");
  EXPECT_TRUE(listener_->Messages().empty());  // no logger was created
}

// Broken files end the start with one line on stdout and status 1, before
// any logger exists.
TEST_F(AgentE2ETest, BrokenConfigurationFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* line;
  };
  // An empty file and one cut inside an object give different errors: "EOF" when nothing was read,
  // "unexpected EOF" when a value had begun. The last case is one above the limit: 9223372036 is
  // the most whole seconds that fit a signed 64-bit count of nanoseconds.
  const Case cases[] = {
      {"empty", "", "Failed to load configuration: EOF\n"},
      {"cut short", R"({"cpu": {)", "Failed to load configuration: unexpected EOF\n"},
      {"wrong type", R"({"collection": {"interval_seconds": "30"}})",
       "Failed to load configuration: json: cannot unmarshal string into field "
       "CollectionConfig.collection.interval_seconds of type int64\n"},
      {"interval too long", R"({"collection": {"interval_seconds": 9223372037}})",
       "Failed to load configuration: collection.interval_seconds 9223372037 is out of range (at most "
       "9223372036)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a(dir_, {"-config", WriteConfig(dir_, c.text)}, devlog_.get());
    EXPECT_EQ(a.Wait(10s), 1);
    EXPECT_EQ(a.Stdout(), c.line);
  }
  // The listener serves all the runs above, so this one check covers every case.
  EXPECT_TRUE(listener_->Messages().empty());
}

// "{}" is valid, so the start gets past loading and creates a logger, then ends with status 1
// because there is no output to send to.
TEST_F(AgentE2ETest, EmptyConfigurationHasNoOutputs) {
  const std::string cfg = WriteConfig(dir_, "{}");
  Agent a(dir_, {"-config", cfg}, devlog_.get());
  EXPECT_EQ(a.Wait(10s), 1);
  const std::string out = a.Stdout();
  EXPECT_EQ(CountLines(out, "[INFO] Zavel Monitor starting..."), 1) << out;
  EXPECT_EQ(CountLines(out, "[INFO] Enabled collectors: "), 1) << out;
  EXPECT_EQ(CountLines(out, "[WARN] No outputs were initialized!"), 1) << out;
  EXPECT_EQ(CountLines(out, "[ERROR] No outputs configured or initialization failed"), 1) << out;
  // The fallback logger also reaches syslog under its fixed tag.
  auto msgs = listener_->WaitFor(1, 5s);
  // Stops the test here on a timeout, as msgs[0] below needs an element.
  ASSERT_FALSE(msgs.empty());
  EXPECT_NE(msgs[0].find(" zavel-monitor["), std::string::npos) << msgs[0];
  EXPECT_TRUE(msgs[0].ends_with("]: Zavel Monitor starting...\n")) << msgs[0];
}

TEST_F(AgentE2ETest, RunsOnStdoutAndStopsOnSigterm) {
  const std::string cfg = WriteConfig(dir_, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true}, "memory": {"enabled": true},
    "output": {"stdout": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true, "tag": "zm-e2e"}
  })");
  Agent a(dir_, {"-config", cfg}, devlog_.get());
  // The two waits put the signal after the start-up and after at least one finished pass, so it
  // reaches the agent inside its timed loop.
  ASSERT_TRUE(a.WaitForStdout("Zavel Monitor started. Collecting metrics every 1 seconds", 10s)) << a.Stdout();
  ASSERT_TRUE(a.WaitForStdout("Metrics sent to outputs in ", 10s)) << a.Stdout();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(15s), 0);
  const std::string out = a.Stdout();
  EXPECT_EQ(CountLines(out, "[INFO] Received signal terminated, shutting down..."), 1) << out;
  // The agent's own lines reach syslog under its tag with the wire form.
  bool sawStart = false;
  // Messages returns what has arrived without waiting; the start line was logged before the pass
  // awaited above.
  for (const auto& m : listener_->Messages()) {
    // Both parts must be in the same message. The blank before the tag and the bracket after it
    // make the match cover the whole tag.
    if (m.find(" zm-e2e[") != std::string::npos && m.ends_with("]: Zavel Monitor starting...\n")) sawStart = true;
  }
  EXPECT_TRUE(sawStart);
}

// The configuration sets no interval, and the expected line shows the 60 seconds used then. The
// agent must end within 15 seconds, so the signal has to break off the wait between passes;
// sitting out the interval would fail.
TEST_F(AgentE2ETest, SigintEndsWithInterrupt) {
  const std::string cfg = WriteConfig(dir_, R"({"output": {"stdout": {"enabled": true}}})");
  Agent a(dir_, {"-config", cfg}, devlog_.get());
  ASSERT_TRUE(a.WaitForStdout("Collecting metrics every 60 seconds", 10s)) << a.Stdout();
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(15s), 0);
  EXPECT_EQ(CountLines(a.Stdout(), "[INFO] Received signal interrupt, shutting down..."), 1);
}

}  // namespace
}  // namespace zavel::e2e
