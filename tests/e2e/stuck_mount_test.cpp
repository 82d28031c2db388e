// A mounted file system whose server never answers statfs (a FUSE daemon
// that reads the request and never replies; any user can mount one), under
// the real binary: the pass must end, the other mounts must still be
// reported, and SIGTERM must still end the agent. Mounts whose server
// answers late must not stretch a pass beyond its bound, and are named.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/testing/syslog_listener.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + path + " ") != std::string::npos && line.find(" - fuse.stuck ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The stuck file system at path, served by the helper program. Going away,
// it unmounts and ends the helper, which fails every call still waiting on
// the mount: nothing stays stuck after the test.
class StuckMount {
 public:
  // With answerAfter, statfs is answered that many seconds late instead of
  // never.
  StuckMount(const testing::TempDir& dir, std::string path, std::optional<int> answerAfter = std::nullopt)
      : path_(std::move(path)) {
    // Where the device node or the module is missing, provide them.
    if (::access("/dev/fuse", F_OK) != 0) ::mknod("/dev/fuse", S_IFCHR | 0666, ::makedev(10, 229));
    if (testing::ReadFile("/proc/filesystems").find("\tfuse\n") == std::string::npos) {
      if (std::system("modprobe fuse >/dev/null 2>&1") != 0) {
        problem_ = "the kernel has no fuse file system";
        return;
      }
    }
    static int counter = 0;
    const std::string errPath = dir.Path("stuck_fuse" + std::to_string(++counter) + ".err");
    const std::string seconds = answerAfter ? std::to_string(*answerAfter) : "";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      if (answerAfter) {
        ::execl(ZAVEL_STUCK_FUSE, ZAVEL_STUCK_FUSE, path_.c_str(), seconds.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(ZAVEL_STUCK_FUSE, ZAVEL_STUCK_FUSE, path_.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    const auto deadline = Clock::now() + 10s;
    while (!mounted(path_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        problem_ = "the FUSE helper could not mount: " + testing::ReadFile(errPath);
        return;
      }
      if (Clock::now() > deadline) {
        problem_ = "the FUSE mount did not appear within 10 s";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  ~StuckMount() {
    ::umount2(path_.c_str(), MNT_DETACH);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  StuckMount(const StuckMount&) = delete;
  StuckMount(StuckMount&&) = delete;
  StuckMount& operator=(const StuckMount&) = delete;

  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  std::string problem_;
};

// Reaps, when the test ends, the processes handed to this one: a statfs
// worker still stuck when the agent exited ends once the mount is gone.
struct ReapOrphans {
  ~ReapOrphans() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r < 0) return;  // no child left
      if (r == 0) std::this_thread::sleep_for(20ms);
    }
  }
};

// The seconds of every "Metrics collected in ..." line, in order.
std::vector<double> passSeconds(const std::string& out) {
  static const std::regex kLine(R"(Metrics collected in ([0-9.]+) seconds)");
  std::vector<double> seconds;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kLine); it != std::sregex_iterator(); ++it) {
    seconds.push_back(std::stod((*it)[1].str()));
  }
  return seconds;
}

TEST(StuckMountE2ETest, StatfsThatNeverAnswersNeitherHangsThePassNorHoldsTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a FUSE file system in a private mount namespace";
  // Only this test's processes see the stuck mount: anything else on the
  // machine that looked at it (a df) would hang.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // The agent's worker still stuck when the agent exits comes to this
  // process to be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();

  const std::string stuck = dir.Path("stuck");
  const std::string after = dir.Path("after");
  ASSERT_EQ(::mkdir(stuck.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(after.c_str(), 0755), 0);
  // The mount table the agent reads (HOST_PROC): "/", the stuck mount, and
  // a healthy one after it (the temp folder's own file system).
  dir.WriteFile("proc/1/mountinfo", fmt::format("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                "21 20 0:90 / {} rw - fuse.stuck stuck rw\n"
                                                "22 20 8:2 / {} rw - ext4 /dev/sdb1 rw\n",
                                                stuck, after));
  dir.WriteFile("proc/diskstats", "");
  const std::string cfg = WriteConfig(dir, fmt::format(R"({{
    "collection": {{"interval_seconds": 1}},
    "disk": {{"enabled": true, "mountpoints": ["{}"]}},
    "output": {{"stdout": {{"enabled": true}}}},
    "log": {{"enabled": true, "level": "debug", "to_console": true}}
  }})",
                                                       stuck));

  // Declared in this order so that the mount goes first: on a build that
  // hangs, the agent can only be reaped once nothing holds it any more.
  ReapOrphans reap;
  std::optional<Agent> agent;
  StuckMount fuse(dir, stuck);
  ASSERT_EQ(fuse.problem(), "");
  agent.emplace(dir, std::vector<std::string>{"-config", cfg}, &devlog,
                std::map<std::string, std::string>{{"HOST_PROC", dir.Path("proc")}});

  const auto totalOf = [](const std::string& mountpoint) {
    return "\"mountpoint\":\"" + mountpoint + "\"},\"metric\":\"disk.total\"";
  };
  // The first pass waits once for the stuck mount; the next ones skip it.
  ASSERT_TRUE(agent->WaitForLines(totalOf("/"), 3, 30s)) << agent->Stdout();

  // SIGTERM ends the agent although a worker of its is stuck in the kernel.
  agent->Signal(SIGTERM);
  const auto deadline = Clock::now() + 3s;
  while (agent->Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(agent->Running()) << "the agent did not end within 3 s of SIGTERM\n" << agent->Stdout();
  EXPECT_EQ(agent->Wait(0ms), 0);

  const std::string out = agent->Stdout();
  const int passes = CountLines(out, totalOf("/"));
  EXPECT_EQ(CountLines(out, totalOf(after)), passes) << out;
  EXPECT_EQ(CountLines(out, "\"mountpoint\":\"" + stuck + "\""), 0) << out;
  const std::string failed = "[ERROR] Failed to get disk usage for " + stuck + ": statfs " + stuck + ": ";
  EXPECT_EQ(CountLines(out, failed + "timed out after 5 s"), 1) << out;
  EXPECT_EQ(CountLines(out, failed + "skipped: an earlier call has been waiting for "), passes - 1) << out;

  // Bounds, not speed: the first pass waited its 5 s for the stuck mount
  // and 1 s at most for the one after it; the later passes did not wait.
  const std::vector<double> seconds = passSeconds(out);
  ASSERT_EQ(seconds.size(), static_cast<size_t>(passes)) << out;
  EXPECT_GE(seconds[0], 5.0);
  EXPECT_LE(seconds[0], 8.0);
  for (size_t i = 1; i < seconds.size(); ++i) EXPECT_LT(seconds[i], 4.0) << "pass " << i;
}

// Several FUSE mounts (never answering, or answering late), listed before
// "/" and a healthy mount in the mount table the agent reads, under the
// real binary with a 1 s interval and the stdout output.
class HungMountsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts FUSE file systems in a private mount namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    listener_ =
        std::make_unique<testing::SyslogListener>(dir_.Path("log.sock"), testing::SyslogListener::Type::Datagram);
    devlog_ = std::make_unique<DevLog>(listener_->path());
    if (!devlog_->problem().empty()) GTEST_SKIP() << devlog_->problem();
    healthy_ = dir_.Path("healthy");
    ASSERT_EQ(::mkdir(healthy_.c_str(), 0755), 0);
  }

  void TearDown() override {
    agent_.reset();
    mounts_.clear();  // every call still waiting fails, and the workers end
  }

  // n FUSE mounts named <prefix>1..n: never answering, or answering after
  // answerAfter seconds.
  void Mount(const std::string& prefix, int n, std::optional<int> answerAfter) {
    for (int i = 1; i <= n; ++i) {
      const std::string path = dir_.Path(prefix + std::to_string(i));
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      mounts_.push_back(std::make_unique<StuckMount>(dir_, path, answerAfter));
      ASSERT_EQ(mounts_.back()->problem(), "");
      fuse_.push_back(path);
    }
  }

  // Starts the agent over a mount table of the FUSE mounts, then "/" and
  // the healthy mount.
  void StartAgent() {
    std::string table;
    int id = 21;
    for (const std::string& m : fuse_) table += fmt::format("{} 20 0:{} / {} rw - fuse.stuck stuck rw\n", id++, id, m);
    // The healthy mounts come last, behind every FUSE mount.
    dir_.WriteFile("proc/1/mountinfo", table + "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n" +
                                           fmt::format("{} 20 8:2 / {} rw - ext4 /dev/sdb1 rw\n", id, healthy_));
    dir_.WriteFile("proc/diskstats", "");
    const std::string cfg = WriteConfig(dir_, R"({
      "collection": {"interval_seconds": 1},
      "disk": {"enabled": true},
      "output": {"stdout": {"enabled": true}},
      "log": {"enabled": true, "level": "debug", "to_console": true}
    })");
    agent_.emplace(dir_, std::vector<std::string>{"-config", cfg}, devlog_.get(),
                   std::map<std::string, std::string>{{"HOST_PROC", dir_.Path("proc")}});
  }

  // Passes that ran their statfs calls: one that began as the stop came
  // measures nothing.
  static int MeasuringPasses(const std::string& out) {
    return CountLines(out, "Metrics collected in") - CountLines(out, "not measured: stopping");
  }

  static std::string TotalOf(const std::string& mountpoint) {
    return "\"mountpoint\":\"" + mountpoint + "\"},\"metric\":\"disk.total\"";
  }

  // The agent's children now: its statfs workers.
  [[nodiscard]] std::vector<pid_t> AgentChildren() const {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", agent_->pid()))) {
      std::ifstream in(task.path() / "children");
      pid_t pid = 0;
      while (in >> pid) pids.push_back(pid);
    }
    return pids;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::SyslogListener> listener_;
  std::unique_ptr<DevLog> devlog_;
  std::string healthy_;
  std::vector<std::string> fuse_;
  // Declared after the agent's folder and before the agent: the mounts go
  // first, so that the agent and its workers can be reaped.
  ReapOrphans reap_;
  std::vector<std::unique_ptr<StuckMount>> mounts_;
  std::optional<Agent> agent_;
};

// A dead server that hangs six mounts at once: "/" and the healthy mount
// are reported in every pass, the first one included; only the hung mounts
// are skipped.
TEST_F(HungMountsE2ETest, ManyHungMountsSkipOnlyThemselves) {
  Mount("hung", 6, std::nullopt);
  StartAgent();
  ASSERT_TRUE(agent_->WaitForLines("Metrics collected in", 4, 60s)) << agent_->Stdout();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(10s), 0) << agent_->Stdout();

  const std::string out = agent_->Stdout();
  const int passes = MeasuringPasses(out);
  EXPECT_EQ(CountLines(out, TotalOf("/")), passes) << out;
  EXPECT_EQ(CountLines(out, TotalOf(healthy_)), passes) << out;
  for (const std::string& m : fuse_) {
    SCOPED_TRACE(m);
    EXPECT_EQ(CountLines(out, "\"mountpoint\":\"" + m + "\""), 0);
    const std::string failed = "[ERROR] Failed to get disk usage for " + m + ": statfs " + m + ": ";
    EXPECT_EQ(CountLines(out, failed + "timed out after "), 1) << out;
    EXPECT_EQ(CountLines(out, failed + "skipped: an earlier call has been waiting for "), passes - 1) << out;
  }
}

// Six mounts that answer 3 s late: a pass waits for them side by side
// within its bound (not 6 × 3 s), measures them, and names each one slow.
TEST_F(HungMountsE2ETest, SlowMountsBoundThePassAndAreNamed) {
  Mount("slow", 6, 3);
  StartAgent();
  ASSERT_TRUE(agent_->WaitForLines("Metrics collected in", 2, 60s)) << agent_->Stdout();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(15s), 0) << agent_->Stdout();

  const std::string out = agent_->Stdout();
  const std::vector<double> seconds = passSeconds(out);
  ASSERT_GE(seconds.size(), 2u) << out;
  // Bounds, not speed: the statfs calls of a pass get 5 s in all.
  for (size_t i = 0; i < seconds.size(); ++i) EXPECT_LE(seconds[i], 9.0) << "pass " << i << "\n" << out;
  const int passes = MeasuringPasses(out);
  EXPECT_EQ(CountLines(out, TotalOf("/")), passes) << out;
  for (const std::string& m : fuse_) {
    SCOPED_TRACE(m);
    EXPECT_GE(CountLines(out, TotalOf(m)), 1) << out;
    EXPECT_GE(CountLines(out, "[WARN] Slow file system: statfs " + m + " took "), 1) << out;
  }
}

// A stop while a pass waits on statfs calls ends the agent at once; the
// workers still in the kernel do not hold it, and each ends as soon as its
// call returns (so a service manager that waits only for the agent is not
// left with lingering processes).
TEST_F(HungMountsE2ETest, StopDuringStatfsWaitsEndsTheAgentAtOnce) {
  Mount("late", 6, 8);
  StartAgent();
  ASSERT_TRUE(agent_->WaitForStdout("Collecting disk metrics", 30s)) << agent_->Stdout();
  // Four calls go out at once, the next ones once those have been out for
  // a second.
  std::this_thread::sleep_for(1500ms);
  const std::vector<pid_t> workers = AgentChildren();
  ASSERT_FALSE(workers.empty());

  const auto stopped = Clock::now();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(15s), 0) << agent_->Stdout();
  const double took = std::chrono::duration<double>(Clock::now() - stopped).count();
  EXPECT_LT(took, 3.0) << agent_->Stdout();
  EXPECT_EQ(CountLines(agent_->Stdout(), "[INFO] Received signal terminated, shutting down..."), 1) << agent_->Stdout();

  // Orphaned to this process (the subreaper): every worker ends within its
  // call's 8 s (with slack), none lingers.
  const auto deadline = Clock::now() + 20s;
  std::vector<pid_t> left = workers;
  while (!left.empty() && Clock::now() < deadline) {
    std::erase_if(left, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " workers still alive 20 s after the agent ended";
}

}  // namespace
}  // namespace zavel::e2e
