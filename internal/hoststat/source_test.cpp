#include "internal/hoststat/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/fd.h"
#include "internal/hoststat/disk.h"
#include "internal/testing/cancel_fd.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::hoststat {
namespace {

using namespace std::chrono_literals;

TEST(RootsTest, HostRootFromEnvironment) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    const char* hostRoot;
    const char* rootPath;  // HostPath("/")
    const char* mntPath;   // HostPath("/mnt/a b")
  };
  const Case cases[] = {
      {"unset: the mount points as they are", nullptr, "/", "/", "/mnt/a b"},
      {"empty: as unset", "", "/", "/", "/mnt/a b"},
      {"set: under the host's root", "/hostfs", "/hostfs", "/hostfs", "/hostfs/mnt/a b"},
      {"trailing slash", "/hostfs/", "/hostfs/", "/hostfs/", "/hostfs/mnt/a b"},
  };
  const char* saved = std::getenv("HOST_ROOT");
  const std::string savedValue = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value == nullptr) {
      ::unsetenv("HOST_ROOT");
    } else {
      ::setenv("HOST_ROOT", c.value, 1);
    }
    const Roots r = Roots::FromEnvironment();
    EXPECT_EQ(r.hostRoot, c.hostRoot);
    EXPECT_EQ(r.HostPath("/"), c.rootPath);
    EXPECT_EQ(r.HostPath("/mnt/a b"), c.mntPath);
    // /.dockerenv is the agent's own container's marker: it stays put.
    EXPECT_EQ(r.Root(".dockerenv"), "/.dockerenv");
  }
  if (saved != nullptr) {
    ::setenv("HOST_ROOT", savedValue.c_str(), 1);
  } else {
    ::unsetenv("HOST_ROOT");
  }
}

TEST(UsageTest, StatfsRunsUnderTheHostRoot) {
  auto kernel = std::make_shared<testing::FakeKernel>();
  struct statfs st {};
  st.f_bsize = 1024;
  st.f_blocks = 8;
  kernel->statfsAnswers.push_back({"/hostfs/data", st});
  Roots roots = Roots::Under("/nonexistent");
  roots.hostRoot = "/hostfs";
  Source src(roots, kernel);
  auto u = Usage(src, "/data");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->Path, "/data");
  EXPECT_EQ(u->Total, 8192u);
  auto gone = Usage(src, "/gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "statfs /hostfs/gone: no such file or directory");
}

// statfs on path, after taking a shared lock on <path>.gate when that file
// exists: while the test holds the gate's exclusive lock, the call hangs
// the way a statfs on a dead mount does. Runs in the worker process.
int gatedStatfs(const char* path, struct statfs* out) {
  char gate[PATH_MAX];
  const size_t n = std::strlen(path);
  if (n + sizeof ".gate" > sizeof gate) return ENAMETOOLONG;
  std::memcpy(gate, path, n + 1);
  std::strcat(gate, ".gate");
  const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::flock(fd, LOCK_SH);
    ::close(fd);
  }
  return ::statfs(path, out) == 0 ? 0 : errno;
}

// A folder whose statfs hangs until Release.
class Gated {
 public:
  Gated(const testing::TempDir& dir, const std::string& name) : path_(dir.Path(name)) {
    ::mkdir(path_.c_str(), 0755);
    lock_ = Fd(::open((path_ + ".gate").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ::flock(lock_.get(), LOCK_EX);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  void Release() { lock_.reset(); }

 private:
  std::string path_;
  Fd lock_;
};

// Calls path until it is tried again (its stuck call has returned), for at
// most 10 s.
Result<struct statfs> runOnceFreed(StatfsWorkers& w, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto r = w.Run(path, 10s);
    if (r || !r.error().Is(ErrorCode::Unavailable) || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(StatfsWorkersTest, AStuckCallHoldsItsPathUntilItReturns) {
  testing::TempDir dir;
  Gated stuck(dir, "stuck");
  StatfsWorkers w(gatedStatfs);

  auto ok = w.Run(dir.path(), 10s);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_GT(ok->f_blocks, 0u);
  auto missing = w.Run(dir.Path("absent"), 10s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "statfs " + dir.Path("absent") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorCode::NotFound));
  ASSERT_EQ(w.WorkerPids().size(), 1u);

  auto timedOut = w.Run(stuck.path(), 200ms);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message(), "statfs " + stuck.path() + ": timed out after 0.2 s");
  EXPECT_TRUE(timedOut.error().Is(ErrorCode::TimedOut));

  // No second call for the stuck path: it is refused at once.
  auto skipped = w.Run(stuck.path(), 10s);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_TRUE(skipped.error().message().starts_with("statfs " + stuck.path() +
                                                    ": skipped: an earlier call has been waiting for "))
      << skipped.error().message();
  EXPECT_TRUE(skipped.error().message().ends_with(" s")) << skipped.error().message();
  EXPECT_TRUE(skipped.error().Is(ErrorCode::Unavailable));

  // Other paths go to a second worker meanwhile.
  EXPECT_TRUE(w.Run(dir.path(), 10s).has_value());
  EXPECT_EQ(w.WorkerPids().size(), 2u);

  // Once the call returns, the path is measured again, and the freed
  // worker serves: no third process.
  stuck.Release();
  auto again = runOnceFreed(w, stuck.path());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(w.WorkerPids().size(), 2u);
}

TEST(StatfsWorkersTest, WorkersAreCappedAndNoCallIsMadeWhenAllAreStuck) {
  testing::TempDir dir;
  Gated a(dir, "a"), b(dir, "b");
  StatfsWorkers w(gatedStatfs, 2);

  for (const Gated* g : {&a, &b}) {
    auto r = w.Run(g->path(), 200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorCode::TimedOut)) << r.error().message();
  }
  auto refused = w.Run(dir.path(), 10s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "statfs " + dir.path() + ": skipped: 2 calls to other mounts have not returned");
  EXPECT_TRUE(refused.error().Is(ErrorCode::Unavailable));
  EXPECT_EQ(w.WorkerPids().size(), 2u);

  a.Release();
  auto served = runOnceFreed(w, dir.path());
  ASSERT_TRUE(served.has_value()) << served.error().message();
  EXPECT_EQ(w.WorkerPids().size(), 2u);
  b.Release();
}

// How long a stuck call has been waiting is read on the workers' clock.
TEST(StatfsWorkersTest, TheWaitOfAStuckCallIsTimedOnTheClock) {
  testing::TempDir dir;
  Gated stuck(dir, "stuck");
  auto clock = std::make_shared<testing::FakeClock>();
  StatfsWorkers w(gatedStatfs, 2, clock);

  auto timedOut = w.Run(stuck.path(), 100ms);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().Is(ErrorCode::TimedOut)) << timedOut.error().message();
  clock->Advance(7s + 900ms);
  auto skipped = w.Run(stuck.path(), 10s);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message(),
            "statfs " + stuck.path() + ": skipped: an earlier call has been waiting for 7 s");
  stuck.Release();
}

// A worker keeps none of the agent's descriptors (a stuck one would hold
// its sockets and pipes open after the agent has gone), and a termination
// signal sent to it reaches the agent.
TEST(StatfsWorkersTest, WorkersHoldNoDescriptorAndPassSignalsOn) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);

  {
    StatfsWorkers w;
    ASSERT_TRUE(w.Run("/", 10s).has_value());
    const auto pids = w.WorkerPids();
    ASSERT_EQ(pids.size(), 1u);

    writeEnd.reset();
    struct pollfd p {
      readEnd.get(), POLLIN, 0
    };
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the worker holds the pipe's write end";
    char c;
    EXPECT_EQ(::read(readEnd.get(), &c, 1), 0);

    ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
    const struct timespec limit { 10, 0 };
    EXPECT_EQ(::sigtimedwait(&term, nullptr, &limit), SIGTERM);
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

// A batch waits for its calls side by side: paths behind several hung
// ones are still measured, within the one deadline, and the next batch
// skips only the hung paths.
TEST(StatfsWorkersTest, ABatchMeasuresEveryPathThatAnswersWhateverHangs) {
  testing::TempDir dir;
  std::vector<std::unique_ptr<Gated>> hung;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    hung.push_back(std::make_unique<Gated>(dir, "hung" + std::to_string(i)));
    paths.push_back(hung.back()->path());
  }
  paths.push_back(dir.path());
  StatfsWorkers w(gatedStatfs);

  const auto started = std::chrono::steady_clock::now();
  auto first = w.RunAll(paths, 2500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(first.size(), paths.size());
  for (size_t i = 0; i < hung.size(); ++i) {
    ASSERT_FALSE(first[i].result.has_value());
    EXPECT_TRUE(first[i].result.error().Is(ErrorCode::TimedOut)) << first[i].result.error().message();
  }
  ASSERT_TRUE(first.back().result.has_value()) << first.back().result.error().message();

  auto second = w.RunAll(paths, 2500ms);
  for (size_t i = 0; i < hung.size(); ++i) {
    ASSERT_FALSE(second[i].result.has_value());
    EXPECT_TRUE(second[i].result.error().Is(ErrorCode::Unavailable)) << second[i].result.error().message();
  }
  ASSERT_TRUE(second.back().result.has_value()) << second.back().result.error().message();
  EXPECT_EQ(w.WorkerPids().size(), hung.size() + 1);
  for (auto& g : hung) g->Release();
}

// Workers that end are reaped wherever they stand, not only when their
// slot comes up: none is left a zombie.
TEST(StatfsWorkersTest, EveryWorkerThatEndsIsReaped) {
  testing::TempDir dir;
  Gated a(dir, "a"), b(dir, "b"), c(dir, "c");
  StatfsWorkers w(gatedStatfs);
  for (const Gated* g : {&a, &b, &c}) ASSERT_FALSE(w.Run(g->path(), 100ms).has_value());
  a.Release();
  b.Release();
  c.Release();
  for (const Gated* g : {&a, &b, &c}) ASSERT_TRUE(runOnceFreed(w, g->path()).has_value());
  const auto pids = w.WorkerPids();
  ASSERT_EQ(pids.size(), 3u);

  // The later idle workers end; the first one still serves.
  ASSERT_EQ(::kill(pids[1], SIGKILL), 0);
  ASSERT_EQ(::kill(pids[2], SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<pid_t> now;
  do {
    ASSERT_TRUE(w.Run(dir.path(), 10s).has_value());
    now = w.WorkerPids();
    if (now.size() == 1) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(now, std::vector<pid_t>{pids[0]});
  for (pid_t gone : {pids[1], pids[2]}) {
    errno = 0;
    EXPECT_EQ(::kill(gone, 0), -1) << "worker " << gone << " is a zombie";
    EXPECT_EQ(errno, ESRCH);
  }
}

// The stop descriptor calls the wait off at once, whatever is still out.
TEST(StatfsWorkersTest, TheStopCallsTheWaitOff) {
  testing::TempDir dir;
  Gated stuck(dir, "stuck");
  testing::CancelFd stop;
  StatfsWorkers w(gatedStatfs, StatfsWorkers::kMaxWorkers, SystemClock(), stop.get());
  stop.FireAfter(200ms);
  const auto started = std::chrono::steady_clock::now();
  auto r = w.RunAll({stuck.path(), dir.path()}, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(r[0].result.has_value());
  EXPECT_EQ(r[0].result.error().message(), "statfs " + stuck.path() + ": cancelled");
  EXPECT_TRUE(r[0].result.error().Is(ErrorCode::Cancelled));
  EXPECT_TRUE(r[1].result.has_value());
  stuck.Release();
}

}  // namespace
}  // namespace zavel::hoststat
