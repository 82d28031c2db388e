// Faults of a Logstash peer under the running agent binary: a TCP listener
// killed and started again on its port, one that accepts but stops
// reading, one that goes away beside a healthy search cluster, and a
// document too large for a UDP datagram. One-second interval, one-second
// write limit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/testing/es_server.h"
#include "internal/testing/line_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::LineServer;
using Clock = std::chrono::steady_clock;

// Logstash over protocol; outputs, when given, are the other outputs'
// sections (each followed by a comma), else stdout joins when extra is set.
std::string config(uint16_t port, const std::string& extra, const std::string& protocol = "tcp",
                   const std::optional<std::string>& outputs = std::nullopt) {
  const std::string others = outputs ? *outputs : extra.empty() ? "" : R"("stdout": {"enabled": true},)";
  return fmt::format(R"({{
    "collection": {{"interval_seconds": 1}},
    "cpu": {{"enabled": true}},
    {}
    "output": {{
      {}
      "logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "{}", "timeout_seconds": 1}}
    }},
    "log": {{"enabled": true, "level": "debug", "to_console": true}}
  }})",
                     extra, others, port, protocol);
}

// The durations of the "Metrics sent to outputs in" lines, in seconds.
std::vector<double> sendDurations(const std::string& out) {
  std::vector<double> durations;
  std::istringstream in(out);
  std::string line;
  const std::string sentLine = "[DEBUG] Metrics sent to outputs in ";
  while (std::getline(in, line)) {
    if (const size_t at = line.find(sentLine); at != std::string::npos) {
      durations.push_back(std::stod(line.substr(at + sentLine.size())));
    }
  }
  return durations;
}

// The values of "next attempt in" between two successful reconnections, one
// list per period of failed reconnections.
std::vector<std::vector<std::string>> reconnectionPauses(const std::string& out) {
  std::vector<std::vector<std::string>> periods(1);
  std::istringstream in(out);
  std::string line;
  const std::string next = "[DEBUG] Reconnection failed, next attempt in ";
  while (std::getline(in, line)) {
    if (line.find("[INFO] Successfully reconnected to Logstash") != std::string::npos) periods.emplace_back();
    if (const size_t at = line.find(next); at != std::string::npos)
      periods.back().push_back(line.substr(at + next.size()));
  }
  return periods;
}

// The listener is stopped (open connections reset) and started again three
// times: down for three failed reconnections, for one, and not at all. The
// pause before a reconnection doubles from 2 s per failure, is measured from
// the last successful connection, and starts again after a success; every
// pass after a reconnection arrives whole, in walk order.
TEST(LogstashFaultsE2ETest, ListenerKilledAndRestartedSeveralTimes) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  LineServer server(LineServer::Transport::TCP);

  Agent agent(dir, {"-config", WriteConfig(dir, config(server.port(), ""))}, &devlog);
  ASSERT_EQ(server.WaitForAccepted(1, 10s), 1u) << agent.Stdout();
  auto connectedAt = Clock::now();
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics sent to outputs in ", 2, 10s)) << agent.Stdout();
  const auto first = Passes(server.Lines());
  ASSERT_GE(first.size(), 2u);
  const std::vector<std::string> walk = first[0];
  EXPECT_EQ(first[1], walk);

  struct Cycle {
    const char* name;
    int failedReconnections;
  };
  const Cycle cycles[] = {{"down for three reconnections", 3}, {"down for one", 1}, {"started again at once", 0}};
  int failed = 0;
  for (int i = 0; i < 3; ++i) {
    const Cycle& c = cycles[i];
    SCOPED_TRACE(c.name);
    server.Stop();
    // The reset shows at the next write; the pass is dropped.
    ASSERT_TRUE(agent.WaitForLines("[ERROR] Failed to send metric to Logstash: ", i + 1, 5s)) << agent.Stdout();
    failed += c.failedReconnections;
    ASSERT_TRUE(agent.WaitForLines("[DEBUG] Reconnection failed, next attempt in ", failed, 15s)) << agent.Stdout();
    server.Clear();
    server.Start();
    ASSERT_EQ(server.WaitForAccepted(static_cast<size_t>(i) + 2, 15s), static_cast<size_t>(i) + 2);
    const auto reconnectedAt = Clock::now();
    if (i == 0) {
      // Three failures leave an 8 s pause, counted from the connection made
      // at start: the fourth attempt waits for it although the passes
      // before it did not.
      const auto gap = reconnectedAt - connectedAt;
      EXPECT_GE(gap, 7500ms);
      EXPECT_LE(gap, 11s);  // the next pass after the pause, on a loaded machine
    }
    connectedAt = reconnectedAt;
    const auto passes = Passes(server.WaitForLines(2 * walk.size(), 5s));
    ASSERT_GE(passes.size(), 2u);
    for (size_t p = 0; p + 1 < passes.size(); ++p)
      EXPECT_EQ(passes[p], walk) << "pass " << p;  // the last may be arriving
  }
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");  // nothing on stderr, sanitizer reports included

  const std::string out = agent.Stdout();
  const auto pauses = reconnectionPauses(out);
  const std::vector<std::vector<std::string>> want = {{"2s", "4s", "8s"}, {"2s"}, {}, {}};
  EXPECT_EQ(pauses, want) << out;
  EXPECT_EQ(CountLines(out, fmt::format("[ERROR] Failed to connect to Logstash at 127.0.0.1:{}: ", server.port())), 4);
  // Each reset costs one pass, each failed reconnection another, and so
  // does each pass inside a pause, which fails at once instead of waiting;
  // the counter goes back to 0 with every delivered pass.
  const int paused = CountLines(
      out,
      "[ERROR] Error sending metrics to output: failed to establish connection to Logstash: reconnection paused for ");
  EXPECT_GE(paused, 1);  // at least the pass before the 8 s pause ended
  EXPECT_EQ(CountLines(out, "[ERROR] All outputs failed, incrementing error counter"), 3 + 4 + paused);
  EXPECT_EQ(CountLines(out, "Collection interval exceeded"), 0);
  EXPECT_EQ(CountLines(out, "exiting"), 0);
}

// The output without its long lines (documents and their log copies), for
// failure messages.
std::string brief(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  std::string kept;
  while (std::getline(in, line)) {
    if (line.size() < 400) kept += line + "\n";
  }
  return kept;
}

// A sleeping process named name; with bigArguments, each of them 100 kB,
// its command line can be larger than what a socket's buffers hold, so that
// one process document fills them.
class Sleeper {
 public:
  Sleeper(const testing::TempDir& dir, const std::string& name, int bigArguments) {
    const std::string link = dir.Path(name);
    if (::symlink("/bin/sleep", link.c_str()) != 0) return;
    // Arguments that sleep reads as zero seconds each.
    std::vector<std::string> args = {link, "60"};
    for (int i = 0; i < bigArguments; ++i) args.push_back("0." + std::string(100000, '0'));
    for (const auto& a : args) cmdline_ += (cmdline_.empty() ? "" : " ") + a;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // True once the process runs with its command line.
  [[nodiscard]] bool Ready() const {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (pid_ > 0 && testing::ReadFile(fmt::format("/proc/{}/cmdline", pid_)).size() > cmdline_.size()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  [[nodiscard]] const std::string& cmdline() const { return cmdline_; }

 private:
  pid_t pid_ = -1;
  std::string cmdline_;
};

// A listener that accepts and stops reading: the pass whose write finds the
// buffers full gives up after the one-second write limit, so no pass takes
// longer than that; the agent runs on (the stdout output still delivers),
// reconnects on the next pass, and delivers again once the peer reads.
TEST(LogstashFaultsE2ETest, ListenerThatStopsReading) {
  testing::TempDir dir;
  Sleeper big(dir, "zm-big", 16);
  ASSERT_TRUE(big.Ready());
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  LineServer server(LineServer::Transport::TCP);
  server.Stop();
  server.SetReceiveBuffer(4096);
  server.PauseReading(true);
  server.Start();

  const std::string cfg = config(server.port(), R"("process": {"enabled": true, "name_regexes": ["^zm-big$"]},)");
  Agent agent(dir, {"-config", WriteConfig(dir, cfg)}, &devlog);
  ASSERT_TRUE(agent.WaitForLines("[ERROR] Failed to send metric to Logstash: ", 2, 15s)) << brief(agent.Stdout());
  const int stalled = CountLines(agent.Stdout(), "[ERROR] Failed to send metric to Logstash: ");
  server.PauseReading(false);

  // A whole process document (named after its process) shows that
  // delivery resumed.
  const auto deadline = Clock::now() + 10s;
  bool whole = false;
  while (!whole && Clock::now() < deadline && agent.Running()) {
    for (const auto& line : server.Lines()) {
      if (StringMember(line, "metric") == "zm-big" && StringMember(line, "cmdline") == big.cmdline()) whole = true;
    }
    if (!whole) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(whole) << brief(agent.Stdout());
  const int failedBefore = CountLines(agent.Stdout(), "[ERROR] Failed to send metric to Logstash: ");
  const int sent = CountLines(agent.Stdout(), "[DEBUG] Metrics sent to outputs in ");
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics sent to outputs in ", sent + 2, 5s));
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0);
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  EXPECT_GE(stalled, 2);
  EXPECT_LE(failedBefore, stalled + 1);  // a pass under way when reading resumed may still fail
  EXPECT_EQ(CountLines(out, "[ERROR] Failed to send metric to Logstash: "), failedBefore);
  EXPECT_EQ(
      CountLines(out, fmt::format("[ERROR] Failed to send metric to Logstash: write tcp 127.0.0.1:{}: i/o timeout",
                                  server.port())),
      failedBefore);
  EXPECT_EQ(CountLines(out, "Collection interval exceeded"), 0);
  EXPECT_EQ(CountLines(out, "All outputs failed"), 0);
  // Each pass returns within the write limit: one blocked write, then done.
  std::istringstream in(out);
  std::string line;
  const std::string sentLine = "[DEBUG] Metrics sent to outputs in ";
  while (std::getline(in, line)) {
    if (const size_t at = line.find(sentLine); at != std::string::npos) {
      // Under the 2 s a second blocked write would need, with room for a
      // sanitizer build on a loaded machine.
      EXPECT_LT(std::stod(line.substr(at + sentLine.size())), 1.9) << line;
    }
  }
}

// Logstash goes away beside a healthy search cluster: the passes inside the
// reconnection pause fail at once for Logstash instead of waiting it out,
// so every pass reaches the cluster within its interval and the loop never
// reports a slow delivery, up to the pause of 30 s.
TEST(LogstashFaultsE2ETest, LogstashDownDoesNotHoldUpElasticsearch) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  testing::EsServer es;
  ASSERT_TRUE(es.ok());
  LineServer server(LineServer::Transport::TCP);
  const std::string cfg =
      config(server.port(), "", "tcp",
             fmt::format(R"("elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}},)", es.URL()));
  Agent agent(dir, {"-config", WriteConfig(dir, cfg)}, &devlog);
  ASSERT_EQ(server.WaitForAccepted(1, 10s), 1u) << agent.Stdout();
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics sent to outputs in ", 2, 10s)) << agent.Stdout();

  server.Stop();
  // Failed reconnections at 1, 2, 4, 8 and 16 s after the connection.
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Reconnection failed, next attempt in 30s", 1, 45s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "Collection interval exceeded"), 0) << out;
  EXPECT_EQ(CountLines(out, "All outputs failed"), 0);
  EXPECT_GE(CountLines(out, "failed to establish connection to Logstash: reconnection paused for "), 5);
  const std::vector<double> durations = sendDurations(out);
  EXPECT_GE(durations.size(), 14u);
  // Within the interval, with room for a sanitizer build on a loaded machine.
  for (const double d : durations) EXPECT_LT(d, 1.5);
  size_t bulks = 0;
  for (const auto& r : es.Requests()) bulks += r.path == "/_bulk";
  // Every judged pass reached the cluster; the pass under way when the stop
  // came may have posted its bulk and not been judged.
  EXPECT_GE(bulks, durations.size());
  EXPECT_LE(bulks, durations.size() + 1);
}

// Over UDP, a process whose document is too large for one datagram is
// skipped with an ERROR line naming it and its size (never its content),
// and every other document of the pass still arrives, the records of the
// processes walked after it included. Logstash is the only output, and its
// passes count as delivered.
TEST(LogstashFaultsE2ETest, DocumentTooLargeForADatagramIsSkipped) {
  testing::TempDir dir;
  std::vector<std::unique_ptr<Sleeper>> small;
  const std::vector<std::string> smallNames = {"zm-s1", "zm-s2", "zm-s3", "zm-s4"};
  for (const auto& name : smallNames) {
    small.push_back(std::make_unique<Sleeper>(dir, name, 0));
    ASSERT_TRUE(small.back()->Ready());
  }
  // Started last: in the order the walk takes here, the records of the
  // others come after its own.
  Sleeper big(dir, "zm-big", 3);
  ASSERT_TRUE(big.Ready());
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  LineServer server(LineServer::Transport::UDP);

  const std::string cfg =
      config(server.port(), R"("process": {"enabled": true, "name_regexes": ["^zm-(big|s[0-9])$"]},)", "udp", "");
  Agent agent(dir, {"-config", WriteConfig(dir, cfg)}, &devlog);
  const std::string skipped = "[ERROR] Skipped a metric document too large for Logstash: metric \"zm-big\", ";
  ASSERT_TRUE(agent.WaitForLines(skipped, 3, 15s)) << brief(agent.Stdout());
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0);
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  const int passes = CountLines(out, skipped);
  EXPECT_EQ(CountLines(out, "[DEBUG] Metrics sent to outputs in "), passes);
  EXPECT_EQ(CountLines(out, "All outputs failed"), 0);
  EXPECT_EQ(CountLines(out, "Failed to send metric to Logstash"), 0);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(skipped) != std::string::npos) {
      EXPECT_LT(line.size(), 300u) << "the line holds the document";
      EXPECT_NE(line.find(fmt::format(" bytes: write udp 127.0.0.1:{}: message too long", server.port())),
                std::string::npos)
          << line;
    }
  }
  // Every pass's small records, read by the listener's own thread.
  std::map<std::string, int> arrived;
  const auto deadline = Clock::now() + 5s;
  do {
    arrived.clear();
    for (const auto& doc : server.Lines()) arrived[StringMember(doc, "metric")]++;
    bool all = true;
    for (const auto& name : smallNames) all = all && arrived[name] >= passes;
    if (all) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  EXPECT_EQ(arrived.count("zm-big"), 0u);
  for (const auto& name : smallNames) EXPECT_EQ(arrived[name], passes) << name;
}

}  // namespace
}  // namespace zavel::e2e
