#include "internal/agent/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/common/io.h"

namespace zavel::agent {
namespace {

using namespace std::chrono_literals;

bool readable(int fd, int waitMs) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  return ::poll(&p, 1, waitMs) == 1;
}

// Waits until no signo is pending for the process: the waiter has taken it.
bool taken(int signo) {
  for (int i = 0; i < 1000; ++i) {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0) return false;
    if (sigismember(&pending, signo) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs first in the binary: the stop it checks for is process-wide and
// never taken back.
TEST(StopSignalsTest, EndingTheWaiterIsNoStop) {
  {
    auto started = StopSignals::Start();
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_GE((*started)->Ready(), 0);
  }
  EXPECT_FALSE(StopRequested());
}

// SIGHUP, SIGUSR1 and SIGUSR2 end nothing: they are counted for the loop,
// several SIGHUPs as one reload, and the stop is not requested.
TEST(StopSignalsTest, ControlSignalsAreNoStop) {
  auto started = StopSignals::Start();
  ASSERT_TRUE(started) << started.error().message();
  StopSignals& s = **started;
  ASSERT_GE(s.Control(), 0);
  EXPECT_FALSE(readable(s.Control(), 0));
  for (const int signo : {SIGHUP, SIGUSR1, SIGHUP, SIGUSR2, SIGUSR2}) {
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    ASSERT_TRUE(taken(signo));
  }
  // The waiter counts a signal just after taking it: gather until the
  // last one is in.
  StopSignals::ControlRequests r;
  for (int i = 0; i < 100 && r.usr2 < 2 && readable(s.Control(), 10000); ++i) {
    const StopSignals::ControlRequests more = s.TakeControl();
    r.reload = r.reload || more.reload;
    r.usr1 += more.usr1;
    r.usr2 += more.usr2;
  }
  EXPECT_TRUE(r.reload);
  EXPECT_EQ(r.usr1, 1);
  EXPECT_EQ(r.usr2, 2);
  EXPECT_FALSE(readable(s.Control(), 0));
  EXPECT_FALSE(s.TakeControl().reload);
  EXPECT_FALSE(readable(s.Ready(), 0));
  EXPECT_EQ(s.Take(), nullptr);
  EXPECT_FALSE(StopRequested());
}

TEST(StopSignalsTest, TheFirstSignalIsNamedAndEachRequestsTheStop) {
  auto started = StopSignals::Start();
  ASSERT_TRUE(started) << started.error().message();
  StopSignals& s = **started;
  ASSERT_GE(s.Ready(), 0);
  EXPECT_EQ(s.Take(), nullptr);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(readable(s.Ready(), 10000));
  EXPECT_TRUE(StopRequested());

  // A later SIGINT is taken as well (it does not stay pending), and the
  // name stays the first signal's.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(taken(SIGINT));
  std::this_thread::sleep_for(50ms);
  EXPECT_STREQ(s.Take(), "terminated");
  EXPECT_FALSE(readable(s.Ready(), 0));
  EXPECT_STREQ(s.Take(), "terminated");
}

}  // namespace
}  // namespace zavel::agent
