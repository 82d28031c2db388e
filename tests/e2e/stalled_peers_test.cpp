// Readers that stop reading, and a start with odd descriptors, against the
// agent binary: a syslog socket nobody reads, a standard-output pipe nobody
// drains or one drained slowly through a non-blocking descriptor, standard
// output closed at start, and outside text with a line feed in it. Every run
// uses a one-second interval so that a handful of passes takes seconds.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/common/fd.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int countIn(const std::vector<std::string>& messages, const std::string& needle) {
  int n = 0;
  for (const auto& m : messages) n += m.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string joined(const std::vector<std::string>& messages) {
  std::string s;
  for (const auto& m : messages) s += m;
  return s;
}

// A pipe for the agent's standard output, read by the test at its own pace.
class OutputPipe {
 public:
  explicit OutputPipe(int writeFlags = 0, int size = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = Fd(fds[0]);
    write_ = Fd(fds[1]);
    if (size > 0) {
      EXPECT_GT(::fcntl(write_.get(), F_SETPIPE_SZ, size), 0);
    }
    if (writeFlags != 0) {
      EXPECT_EQ(::fcntl(write_.get(), F_SETFL, ::fcntl(write_.get(), F_GETFL) | writeFlags), 0);
    }
  }
  ~OutputPipe() { StopReading(); }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  [[nodiscard]] int writeEnd() const { return write_.get(); }
  // The agent holds the write end from now on.
  void CloseWriteEnd() { write_.reset(); }

  // Reads in a thread, chunk bytes at a time with a pause after each, until
  // StopReading or the end of the stream.
  void StartReading(size_t chunk, std::chrono::microseconds pause) {
    stop_ = false;
    reader_ = std::thread([this, chunk, pause] {
      std::string buf(chunk, '\0');
      while (!stop_) {
        const ssize_t n = ::read(read_.get(), buf.data(), buf.size());
        if (n == 0) return;
        if (n > 0) {
          std::lock_guard lock(mu_);
          text_.append(buf.data(), static_cast<size_t>(n));
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }
  void StopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // Everything read so far, then what the pipe still holds once the agent
  // has gone (the write end is closed then, so the read ends).
  std::string ReadRest() {
    StopReading();
    std::string buf(1 << 16, '\0');
    for (ssize_t n; (n = ::read(read_.get(), buf.data(), buf.size())) > 0;) text_.append(buf.data(), n);
    return text_;
  }
  [[nodiscard]] std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  Fd read_;
  Fd write_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string text_;
};

// Checks that a stream of console lines and documents holds only whole
// ones: each line a log line with its header, or part of a document that
// parses, pretty ones over several lines. A stream cut by the agent's exit
// may end in a piece of one. Returns the number of documents.
int expectWholeRecords(const std::string& stream) {
  static const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARN|ERROR)\] .*)");
  std::istringstream in(stream);
  std::string line;
  std::string doc;
  int docs = 0;
  size_t at = 0;
  while (std::getline(in, line)) {
    at += line.size() + 1;
    if (at > stream.size()) break;  // the last piece had no line feed
    if (doc.empty() && line.starts_with("{\"")) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      ++docs;
      continue;
    }
    if (!doc.empty() || line == "{") {
      doc += line + "\n";
      if (line == "}") {
        EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
        ++docs;
        doc.clear();
      } else {
        EXPECT_TRUE(line == "{" || line.starts_with("  ")) << "a document cut by: " << line;
      }
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << "not a whole line: " << line;
  }
  return docs;
}

// A unix datagram socket where the agent's /dev/log points, that the test
// reads only when told to: until then the kernel queues a few datagrams
// (10 by default) and refuses the rest.
class StallingDaemon {
 public:
  explicit StallingDaemon(std::string path) : path_(std::move(path)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  }
  ~StallingDaemon() { StopReading(); }
  StallingDaemon(const StallingDaemon&) = delete;
  StallingDaemon& operator=(const StallingDaemon&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  void StartReading() {
    stop_ = false;
    reader_ = std::thread([this] {
      std::string buf(1 << 16, '\0');
      while (!stop_) {
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        std::lock_guard lock(mu_);
        messages_.emplace_back(buf.data(), static_cast<size_t>(n));
      }
    });
  }
  void StopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  [[nodiscard]] std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::string path_;
  Fd fd_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// SIGTERM ends the agent within a couple of seconds, with status 0.
void expectPromptStop(Agent& agent) {
  agent.Signal(SIGTERM);
  const std::optional<int> status = agent.Wait(3s);
  ASSERT_TRUE(status.has_value()) << "the agent did not end within 3 s of SIGTERM\n" << agent.Stdout();
  EXPECT_EQ(*status, 0) << agent.Stderr();
}

TEST(StalledPeersE2ETest, SyslogDaemonThatStopsReadingNeitherHoldsTheAgentNorGoesUntold) {
  testing::TempDir dir;
  StallingDaemon daemon(dir.Path("log.sock"));
  DevLog devlog(daemon.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  const std::string cfg = WriteConfig(dir, OneSecondConfig(R"("syslog": {"enabled": true})"));
  Agent agent(dir, {"-config", cfg}, &devlog);

  // The start-up lines alone fill the daemon's queue; the passes go on,
  // each failing at its first metric message.
  const std::string failed = "[ERROR] All outputs failed";
  ASSERT_TRUE(agent.WaitForLines(failed, 3, 20s)) << agent.Stdout();

  // Once the daemon reads again, the agent's logger and the syslog output
  // each say how many messages their channel dropped, once.
  daemon.StartReading();
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics sent to outputs in", 2, 10s)) << agent.Stdout();
  const std::string out = agent.Stdout();
  static const std::regex kLogger(R"(\[WARN\] Syslog daemon was not reading: [1-9]\d* log lines dropped)");
  static const std::regex kOutput(R"(\[WARN\] Syslog daemon was not reading: [1-9]\d* metric messages dropped)");
  EXPECT_TRUE(std::regex_search(out, kLogger)) << out;
  EXPECT_EQ(CountLines(out, "metric messages dropped"), 1) << out;
  EXPECT_TRUE(std::regex_search(out, kOutput)) << out;
  EXPECT_GE(countIn(daemon.Messages(), "]: Syslog daemon was not reading: "), 1);

  // Stalled again, SIGTERM is obeyed at once.
  daemon.StopReading();
  ASSERT_TRUE(agent.WaitForLines(failed, CountLines(agent.Stdout(), failed) + 2, 20s)) << agent.Stdout();
  expectPromptStop(agent);
}

TEST(StalledPeersE2ETest, StdoutPipeNeverDrainedNeitherHoldsTheAgentNorSplitsADocument) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true},
    "process": {"enabled": true, "collect_all": true},
    "output": {"stdout": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true}
  })");
  OutputPipe pipe(0, 4096);
  Agent agent(dir, {"-config", cfg}, devlog, Agent::StdoutFd{pipe.writeEnd()});
  pipe.CloseWriteEnd();

  // Nobody reads standard output; the passes go on (their lines reach the
  // syslog daemon).
  const auto passes = [&] { return countIn(listener.Messages(), "]: Metrics sent to outputs in "); };
  ASSERT_TRUE(waitUntil([&] { return passes() >= 3; }, 20s)) << agent.Stderr();

  // Read at last: the lines and documents dropped are told once, on the
  // console and to syslog.
  pipe.StartReading(1 << 16, 0us);
  const std::string told = "Standard output was not being read: ";
  ASSERT_TRUE(waitUntil([&] { return countIn(listener.Messages(), told) >= 1; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return pipe.Text().find(told) != std::string::npos; }, 10s));
  static const std::regex kTold(R"(\[WARN\] Standard output was not being read: [1-9]\d* log lines and documents)");
  EXPECT_TRUE(std::regex_search(pipe.Text(), kTold));

  // Stalled again, SIGTERM is obeyed at once.
  pipe.StopReading();
  const int before = passes();
  ASSERT_TRUE(waitUntil([&] { return passes() >= before + 2; }, 20s));
  expectPromptStop(agent);

  const std::string stream = pipe.ReadRest();
  EXPECT_GT(expectWholeRecords(stream), 0);
  EXPECT_EQ(countIn(listener.Messages(), told), 1) << joined(listener.Messages());
}

// The parent hands over a non-blocking pipe and reads it slowly: every
// document and every line arrives whole, none is lost.
TEST(StalledPeersE2ETest, NonBlockingStdoutReadSlowlyLosesNothing) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "process": {"enabled": true, "collect_all": true},
    "output": {"stdout": {"enabled": true, "pretty": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true}
  })");
  OutputPipe pipe(O_NONBLOCK, 4096);
  Agent agent(dir, {"-config", cfg}, devlog, Agent::StdoutFd{pipe.writeEnd()});
  pipe.CloseWriteEnd();
  // Slow by far (a page every 20 ms, where the agent writes megabytes a
  // second), so the agent waits for room at nearly every write; yet one
  // wake-up of the reader frees the whole pipe, so a busy machine that
  // delays the reader tenfold still keeps it well inside the agent's 1 s
  // stall limit. (Many small reads per page turned scheduling delays into
  // a stall.)
  pipe.StartReading(4096, 20ms);

  const std::string sent = "[DEBUG] Metrics sent to outputs in ";
  ASSERT_TRUE(waitUntil([&] { return CountLines(pipe.Text(), sent) >= 3; }, 60s)) << agent.Stderr();
  // Only the passes whose last line was read before the signal are whole
  // for sure: the signal may cut the pass it comes in.
  const std::string beforeSignal = pipe.Text();
  expectPromptStop(agent);
  const std::string stream = pipe.ReadRest();
  expectWholeRecords(stream);
  EXPECT_EQ(CountLines(stream, "not being read"), 0);

  // Each whole pass holds one document per process record it collected.
  static const std::regex kCollected(R"(Metrics collected in [0-9.]+ seconds: .*Processes=(\d+))");
  std::istringstream in(beforeSignal.substr(0, beforeSignal.rfind(sent)));
  std::string line;
  int passes = 0;
  int want = -1;
  int docs = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kCollected)) {
      want = std::stoi(m[1]);
      docs = 0;
    } else if (line == "{") {
      ++docs;
    } else if (line.find(sent) != std::string::npos && want >= 0) {
      EXPECT_EQ(docs, want) << "pass " << passes;
      ++passes;
    }
  }
  EXPECT_GE(passes, 2);
}

// Started with standard output closed (">&-"), the agent must not let the
// syslog socket take descriptor 1: console lines and documents would go raw
// to the daemon.
TEST(StalledPeersE2ETest, StartedWithStdoutClosedSendsOnlySyslogLines) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "cpu": {"enabled": true},
    "output": {"stdout": {"enabled": true}, "syslog": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true}
  })");
  Agent agent(dir, {"-config", cfg}, devlog, Agent::StdoutFd{-1});
  ASSERT_TRUE(waitUntil([&] { return countIn(listener.Messages(), "]: Metrics sent to outputs in ") >= 2; }, 20s))
      << agent.Stderr();
  expectPromptStop(agent);

  static const std::regex kSyslogLine(R"(^<\d+>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} [^ ]+\[\d+\]: [^\n]*\n$)");
  const auto messages = listener.Messages();
  for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, kSyslogLine)) << m;
  EXPECT_GE(countIn(messages, "]: {\"fields\":"), 1);  // the syslog output's documents
}

// A mount point with a line feed in it (\012 in the mount table) names
// itself in one log line, escaped, on the console and in syslog alike.
TEST(StalledPeersE2ETest, LineFeedInAMountPointStaysInOneEscapedLine) {
  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  dir.WriteFile("proc/1/mountinfo", "20 1 8:1 / /nonexistent/zm\\012[ERROR]\\040forged rw - ext4 /dev/sda1 rw\n");
  dir.WriteFile("proc/diskstats", "");
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "disk": {"enabled": true, "collect_all": true},
    "output": {"stdout": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true}
  })");
  Agent agent(dir, {"-config", cfg}, &devlog, {{"HOST_PROC", dir.Path("proc")}});
  const std::string failed = "[ERROR] Failed to get disk usage for /nonexistent/zm\\n[ERROR] forged: ";
  ASSERT_TRUE(agent.WaitForLines(failed, 2, 20s)) << agent.Stdout();
  expectPromptStop(agent);

  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "forged"), CountLines(out, failed)) << out;
  const auto messages = listener.Messages();
  EXPECT_GE(countIn(messages, "]: Failed to get disk usage for /nonexistent/zm\\n[ERROR] forged: "), 2);
  for (const auto& m : messages) {
    EXPECT_EQ(m.find('\n'), m.size() - 1) << m;
    EXPECT_FALSE(m.starts_with("[ERROR] forged")) << m;
  }
}

}  // namespace
}  // namespace zavel::e2e
