// A process with a command line of about 300 kB, which any user can start,
// against the syslog output: its document is longer than a datagram to the
// daemon can carry. It must cost that one document only, never the rest of
// the pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/testing/syslog_listener.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;

// A real process under a name of its own: sh started through a symbolic link
// of that name (the kernel takes the link's name as the command name),
// waiting to read a pipe that only this object holds open. Ended by its pid.
class NamedProcess {
 public:
  NamedProcess(const testing::TempDir& dir, const std::string& name, const std::vector<std::string>& extraArgs) {
    const std::string link = dir.Path(name);
    if (::symlink("/bin/sh", link.c_str()) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {name, "-c", "read x", name};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::execv(link.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~NamedProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (writeEnd_ >= 0) ::close(writeEnd_);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  // Waits until the process runs under its name (fork and exec are done).
  [[nodiscard]] bool WaitUntilNamed(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string got;
      if (std::getline(comm, got) && got == name) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int writeEnd_ = -1;
};

// The process selection names three processes; one of them has a command
// line of three 100 kB arguments (one argument may hold at most 128 kB).
// In every pass the syslog output skips that one document with an ERROR
// line and delivers all the others, and no pass fails but one a stop cut.
TEST(OversizedDocumentE2ETest, HugeCommandLineSkippedOthersDelivered) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();

  const std::vector<std::string> hugeArgs(3, std::string(100 * 1024, 'x'));
  NamedProcess huge(dir, "zm-huge", hugeArgs);
  NamedProcess smallA(dir, "zm-small-a", {});
  NamedProcess smallB(dir, "zm-small-b", {});
  ASSERT_TRUE(huge.WaitUntilNamed("zm-huge"));
  ASSERT_TRUE(smallA.WaitUntilNamed("zm-small-a"));
  ASSERT_TRUE(smallB.WaitUntilNamed("zm-small-b"));

  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true}, "memory": {"enabled": true},
    "process": {"enabled": true, "name_regexes": ["^zm-"]},
    "output": {"syslog": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true, "metrics_tag": "zm-metrics"}
  })");
  Agent agent(dir, {"-config", cfg}, &devlog);
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics collected in ", 2, 20s)) << agent.Stdout();
  agent.Signal(SIGTERM);  // taken between passes: the last one is delivered first
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();

  const std::string out = agent.Stdout();
  const int collected = CountLines(out, "[DEBUG] Metrics collected in ");
  ASSERT_GE(collected, 2);
  // The stop is taken between passes, but a pass whose writes were waiting
  // for room in the syslog daemon's queue when it came gives up there, as
  // on a stalled daemon (a slow listener on a loaded machine): at most that
  // last pass falls short.
  const int cut = CountLines(out, "[ERROR] Failed to write metric to syslog: stopping");
  EXPECT_LE(cut, 1) << out;
  const int passes = CountLines(out, "[DEBUG] Metrics sent to outputs in ");
  EXPECT_EQ(passes + cut, collected) << out;
  const int skipped = CountLines(out, "[ERROR] Skipped a metric document too large for syslog: metric \"zm-huge\", ");
  EXPECT_GE(skipped, passes) << out;
  EXPECT_LE(skipped, collected) << out;
  EXPECT_EQ(CountLines(out, "bytes: message too long"), skipped) << out;
  EXPECT_EQ(CountLines(out, "Failed to write metric to syslog"), cut) << out;
  EXPECT_EQ(CountLines(out, "Error sending metrics to output"), cut) << out;

  // Each pass: the CPU and memory documents, and both small processes.
  const std::string tag = " zm-metrics[" + std::to_string(agent.pid()) + "]: ";
  std::vector<std::string> docs;
  for (const auto& m : listener.Messages()) {
    if (const size_t at = m.find(tag); at != std::string::npos) docs.push_back(m.substr(at + tag.size()));
  }
  std::map<std::string, int> perMetric;
  for (const auto& d : docs) ++perMetric[StringMember(d, "metric")];
  for (const char* metric : {"zm-small-a", "zm-small-b", "memory.buffer"}) {
    EXPECT_GE(perMetric[metric], passes) << metric;
    EXPECT_LE(perMetric[metric], collected) << metric;
  }
  EXPECT_EQ(perMetric.count("zm-huge"), 0u);
  EXPECT_GE(perMetric["cpu.usage"], passes);
}

}  // namespace
}  // namespace zavel::e2e
