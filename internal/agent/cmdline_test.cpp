/*
 * Checks the parser with two tables of argument lists, the usage text against a full literal, and
 * the documentation against the usage text. Each table row gets a fresh parse with its name in the
 * trace, and a failed row does not stop the loop, so one run shows them all. The last test reads
 * files under ZAVEL_SOURCE_DIR, so it needs the source tree at run time.
 */
#include "internal/agent/cmdline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace zavel::agent {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, Forms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Action action;
    std::string path;
    std::string complaint;  // first line of the message for errors
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, Action::Run, "/etc/zavel-monitor/config.json", ""},
      {"one dash, next argument", {"-config", "/tmp/a.json"}, Action::Run, "/tmp/a.json", ""},
      {"two dashes, equals", {"--config=/tmp/b.json"}, Action::Run, "/tmp/b.json", ""},
      {"one dash, equals, empty", {"-config="}, Action::Run, "", ""},
      {"later option wins", {"-config", "a", "-config", "b"}, Action::Run, "b", ""},
      {"stops at first non-option", {"run", "-config", "x"}, Action::Run, "/etc/zavel-monitor/config.json", ""},
      {"double dash ends options", {"--", "-config", "x"}, Action::Run, "/etc/zavel-monitor/config.json", ""},
      {"lone dash is an argument", {"-", "-config", "x"}, Action::Run, "/etc/zavel-monitor/config.json", ""},
      {"-h", {"-h"}, Action::Help, "", ""},
      {"--help", {"--help"}, Action::Help, "", ""},
      {"-help after config", {"-config", "x", "-help"}, Action::Help, "", ""},
      {"-version", {"-version"}, Action::Version, "", ""},
      {"--version after config", {"-config", "x", "--version"}, Action::Version, "", ""},
      {"-version=false runs", {"-version=false"}, Action::Run, "/etc/zavel-monitor/config.json", ""},
      {"version takes no value",
       {"-version=2"},
       Action::Error,
       "",
       "invalid boolean value \"2\" for -version: parse error"},
      {"unknown option", {"-verbose"}, Action::Error, "", "flag provided but not defined: -verbose"},
      {"missing value", {"-config"}, Action::Error, "", "flag needs an argument: -config"},
      {"three dashes", {"---config=x"}, Action::Error, "", "bad flag syntax: ---config=x"},
      {"bad switch value",
       {"-test=maybe"},
       Action::Error,
       "",
       "invalid boolean value \"maybe\" for -test: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine cl = ParseCommandLine("/usr/bin/zavel-monitor", c.args);
    EXPECT_EQ(cl.action, c.action);
    // Compared for Run only: the parser keeps a path it read before stopping, so -config x -help
    // gives Help with configPath x, while that row leaves path empty.
    if (c.action == Action::Run) {
      EXPECT_EQ(cl.configPath, c.path);
    }
    if (c.action == Action::Help) {
      EXPECT_EQ(cl.message, Usage("/usr/bin/zavel-monitor"));
    }
    if (c.action == Action::Error) {
      // The complaint, one newline and the usage must follow each other exactly, with the program
      // name unchanged.
      EXPECT_EQ(cl.message, c.complaint + "\n" + Usage("/usr/bin/zavel-monitor"));
    }
  }
}

TEST(CommandLineTest, UsageNamesProgramOptionAndDefault) {
  // Written out in full, since Forms takes its expected text from Usage itself and would not
  // notice changed wording or spacing.
  EXPECT_EQ(Usage("./zm"),
            "Usage of ./zm:\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"/etc/zavel-monitor/config.json\")\n"
            "  -test\n"
            "    \tRun one collection pass at once, print its documents, check each enabled output without sending "
            "a metric, then exit (status 1 when a check failed)\n"
            "  -version\n"
            "    \tPrint the version, the commit and the build type, then exit\n");
}

// -test is a switch: alone it is on, a value comes only after '=', and the
// argument after it is not its value.
TEST(CommandLineTest, TestSwitch) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool test;
    std::string path;
  };
  // In the last row false is a non-option and ends the parse, so -config a is never reached and
  // the path stays the default. Taking false as the value would give test off and path a.
  const std::vector<Case> cases = {
      {"absent", {"-config", "a"}, false, "a"},
      {"alone", {"-test"}, true, "/etc/zavel-monitor/config.json"},
      {"before config", {"--test", "-config", "a"}, true, "a"},
      {"after config", {"-config=a", "-test"}, true, "a"},
      {"=true", {"-test=true"}, true, "/etc/zavel-monitor/config.json"},
      {"=0", {"-test=0"}, false, "/etc/zavel-monitor/config.json"},
      {"later one wins", {"-test", "-test=false"}, false, "/etc/zavel-monitor/config.json"},
      {"next argument is not its value", {"-test", "false", "-config", "a"}, true, "/etc/zavel-monitor/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine cl = ParseCommandLine("zm", c.args);
    // The switch sets its own field and leaves the action at Run.
    EXPECT_EQ(cl.action, Action::Run);
    EXPECT_EQ(cl.test, c.test);
    EXPECT_EQ(cl.configPath, c.path);
  }
}

// The manual page and the README describe every option the usage lists.
TEST(CommandLineTest, EveryOptionIsDocumented) {
  auto read = [](const std::string& rel) {
    std::ifstream in(std::string(ZAVEL_SOURCE_DIR) + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string man = read("docs/man/zavel-monitor.8.scd");
  const std::string readme = read("README.md");
  // A file that cannot be opened reads as empty; stopping here reports that once instead of once
  // for each option.
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(readme.empty());
  std::istringstream usage(Usage("zm"));
  int options = 0;
  for (std::string line; std::getline(usage, line);) {
    if (!line.starts_with("  -")) continue;
    // Cuts the name, dash included, out of the line: in "  -config string" the next space is at 9,
    // so 9 - 2 = 7 characters give -config. "  -test" has no further space and is taken to its
    // end.
    const std::string name =
        line.substr(2, line.find(' ', 2) == std::string::npos ? std::string::npos : line.find(' ', 2) - 2);
    SCOPED_TRACE(name);
    ++options;
    EXPECT_NE(man.find("*" + name + "*"), std::string::npos);
    // No closing backtick is required, so a value may follow the name in the same code span.
    EXPECT_NE(readme.find("`" + name), std::string::npos);
  }
  // If the indent in Usage changed, no line would match and the checks above would pass without
  // running; the count catches that. It must change with the number of options.
  EXPECT_EQ(options, 3);
}

}  // namespace
}  // namespace zavel::agent
