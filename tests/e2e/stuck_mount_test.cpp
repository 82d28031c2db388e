// A mounted file system whose server never answers statfs (a FUSE daemon
// that reads the request and never replies; any user can mount one), under
// the real binary: the pass must end, the other mounts must still be
// reported, and SIGTERM must still end the agent.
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
#include <fstream>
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
  StuckMount(const testing::TempDir& dir, std::string path) : path_(std::move(path)) {
    // Where the device node or the module is missing, provide them.
    if (::access("/dev/fuse", F_OK) != 0) ::mknod("/dev/fuse", S_IFCHR | 0666, ::makedev(10, 229));
    if (testing::ReadFile("/proc/filesystems").find("\tfuse\n") == std::string::npos) {
      if (std::system("modprobe fuse >/dev/null 2>&1") != 0) {
        problem_ = "the kernel has no fuse file system";
        return;
      }
    }
    const std::string errPath = dir.Path("stuck_fuse.err");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::execl(ZAVEL_STUCK_FUSE, ZAVEL_STUCK_FUSE, path_.c_str(), static_cast<char*>(nullptr));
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

}  // namespace
}  // namespace zavel::e2e
