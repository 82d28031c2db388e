#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testing/es_server.h"
#include "internal/testing/syslog_listener.h"
#include "internal/testing/tempdir.h"

namespace zavel::e2e {

// Makes the agent's /dev/log reach a socket the test controls. Where the
// machine has no /dev/log, a symbolic link is put there for the test's run
// and removed afterwards; where a daemon owns it, the agent runs in a
// private mount namespace with the test's socket bind-mounted over it.
class DevLog {
 public:
  explicit DevLog(std::string targetSocket);
  ~DevLog();
  DevLog(const DevLog&) = delete;
  DevLog& operator=(const DevLog&) = delete;

  // Empty when the redirection works; otherwise why not (the test skips).
  [[nodiscard]] const std::string& problem() const { return problem_; }
  // True when the redirection is a bind mount: it holds the socket that
  // existed at start, so a daemon that re-creates its socket is not reached.
  [[nodiscard]] bool pinsSocket() const { return namespaced_; }
  // The command prefix that runs a program with the redirection in place.
  [[nodiscard]] std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

 private:
  std::string target_;
  bool linked_ = false;
  bool namespaced_ = false;
  std::string problem_;
};

// The agent binary run as a child process, its stdout and stderr in files.
class Agent {
 public:
  Agent(const testing::TempDir& dir, std::vector<std::string> args, const DevLog* devlog = nullptr,
        std::map<std::string, std::string> env = {}, std::string binary = ZAVEL_AGENT_BINARY);
  // The agent's standard output on a descriptor the test holds, or closed
  // when it is negative; Stdout() is empty then.
  struct StdoutFd {
    int fd;
  };
  Agent(const testing::TempDir& dir, std::vector<std::string> args, const DevLog& devlog, StdoutFd out);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status once the process ended within the limit (the process is
  // killed when it did not).
  [[nodiscard]] std::optional<int> Wait(std::chrono::milliseconds limit);
  // False once the process has ended (it is reaped then, and Wait returns
  // its status at once).
  [[nodiscard]] bool Running();
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  // Waits until stdout holds the text; true when it does.
  [[nodiscard]] bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits until stdout holds at least n lines with the needle, while the
  // process runs; true when it does.
  [[nodiscard]] bool WaitForLines(const std::string& needle, int n, std::chrono::milliseconds limit);

 private:
  void Start(const testing::TempDir& dir, std::vector<std::string> argv, const DevLog* devlog,
             const std::map<std::string, std::string>& env, std::optional<int> stdoutFd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// A test whose agents log to a datagram listener it holds, through DevLog;
// skipped where /dev/log cannot be redirected.
// A private syslog socket the agent logs to (skipped where /dev/log
// cannot be redirected), as plain members.
class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  }

  testing::TempDir dir;
  testing::SyslogListener listener{dir.Path("log.sock"), testing::SyslogListener::Type::Datagram};
  DevLog devlog{listener.path()};
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ =
        std::make_unique<testing::SyslogListener>(dir_.Path("log.sock"), testing::SyslogListener::Type::Datagram);
    devlog_ = std::make_unique<DevLog>(listener_->path());
    if (!devlog_->problem().empty()) GTEST_SKIP() << devlog_->problem();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::SyslogListener> listener_;
  std::unique_ptr<DevLog> devlog_;
};

// Writes a configuration file in the folder and returns its path.
std::string WriteConfig(const testing::TempDir& dir, const std::string& json);

// A configuration at a one-second interval with the CPU collector and debug
// log lines on the console; outputs are the "output" section's members, and
// more, when given, further top-level members.
[[nodiscard]] std::string OneSecondConfig(const std::string& outputs, const std::string& more = "");

// The "elasticsearch" member of the output section: the cluster at url,
// index base name "zm".
[[nodiscard]] std::string ElasticsearchOutput(const std::string& url);

// Waits until the server read at least n bulk requests, while the agent
// runs; how many it read.
size_t WaitForBulks(testing::EsServer& es, Agent& agent, size_t n, std::chrono::milliseconds limit);

// A TCP port on loopback that nothing listened on a moment ago.
[[nodiscard]] uint16_t FreeLoopbackPort();

// One HTTP/1.1 GET on loopback: the status line's code (0 when there was
// no answer) and the body (chunks joined).
[[nodiscard]] std::pair<int, std::string> HttpGet(uint16_t port, const std::string& target,
                                                  const std::string& headers = "");

// Lines of text that contain the needle.
[[nodiscard]] int CountLines(const std::string& text, const std::string& needle);

// The value of a string member in a compact JSON document, found by its
// key; empty when absent.
[[nodiscard]] std::string StringMember(std::string_view doc, std::string_view key);

// Metric documents in arrival order cut into passes: runs of documents with
// one "timestamp" (a collector stamps its whole pass with one instant), each
// given as its documents' metric names.
[[nodiscard]] std::vector<std::vector<std::string>> Passes(const std::vector<std::string>& docs);

}  // namespace zavel::e2e
