/*
 * Checks how addresses are split and resolved, comparing exact error texts and codes, because
 * callers get both. The table tests run in this process, one row at a time. The silent name server
 * test passes through the same body twice: the parent binds a mute port 53, forks, and the child
 * executes this binary again with an environment variable that sends it to the lookups. The parent
 * then judges the child by its exit status and by the query left in the mute socket.
 */
#include "internal/net/address.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/common/fd.h"
#include "internal/common/io.h"
#include "internal/testing/cancel_fd.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/tempdir.h"

namespace zavel::net {
namespace {

TEST(SplitHostPortTest, Cases) {
  struct Case {
    const char* name;
    std::string address;
    std::string host;
    std::string port;
    std::string error;  // empty: splits
  };
  const std::vector<Case> cases = {
      {"name and port", "logs.example:5044", "logs.example", "5044", ""},
      {"bracketed IPv6", "[::1]:5044", "::1", "5044", ""},
      {"empty host", ":5044", "", "5044", ""},
      {"empty port is left to the port check", "host:", "host", "", ""},
      {"no port", "logs.example", "", "", "address logs.example: missing port in address"},
      {"unbracketed IPv6", "::1:5044", "", "", "address ::1:5044: too many colons in address"},
      {"host with its own port", "127.0.0.1:5044:5044", "", "",
       "address 127.0.0.1:5044:5044: too many colons in address"},
      {"unclosed bracket", "[::1:5044", "", "", "address [::1:5044: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hp = SplitHostPort(c.address);
    if (c.error.empty()) {
      // A failed ASSERT leaves the test function, so the halves are read only from a result that
      // holds a value; the rows after it do not run.
      ASSERT_TRUE(hp) << hp.error().message();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), c.error);
      EXPECT_TRUE(hp.error().Is(ErrorCode::InvalidInput));
    }
  }
}

// The port rows quote just the port ("address 65536"), while a failed split quotes the whole
// address. Names under .invalid are reserved never to exist, so the first row cannot start to
// resolve one day.
TEST(ResolveTest, Failures) {
  struct Case {
    const char* name;
    std::string address;
    std::string error;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"name that does not exist", "no-such-host.invalid:5044", "dial udp: lookup no-such-host.invalid: no such host",
       ErrorCode::NotFound},
      {"port above range", "127.0.0.1:65536", "dial udp: address 65536: invalid port", ErrorCode::InvalidInput},
      {"service name", "127.0.0.1:syslog", "dial udp: address syslog: invalid port", ErrorCode::InvalidInput},
      {"signed port", "127.0.0.1:+80", "dial udp: address +80: invalid port", ErrorCode::InvalidInput},
      {"bad address", "127.0.0.1", "dial udp: address 127.0.0.1: missing port in address", ErrorCode::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve("udp", c.address, SOCK_DGRAM, *SystemClock(), kNoDeadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().code(), c.code);
  }
}

// Looks at the first result alone and takes either family, since which loopback address comes
// first depends on the host.
TEST(ResolveTest, EmptyHostIsLoopback) {
  auto r = Resolve("tcp", ":5044", SOCK_STREAM, *SystemClock(), kNoDeadline);
  ASSERT_TRUE(r) << r.error().message();
  const std::string text = SockaddrText((*r)->ai_addr, (*r)->ai_addrlen);
  EXPECT_TRUE(text == "127.0.0.1:5044" || text == "[::1]:5044") << text;
}

// Set in the child that runs the lookups inside its own mount namespace.
constexpr const char* kInNamespace = "ZAVEL_TEST_SILENT_RESOLVER";

// Linux keeps one directory per thread under /proc/self/task, named by its id; the dot test leaves
// out "." and "..". Returns 0 if the directory cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A resolver that takes queries and never answers, as a dead or filtered
// name server does: each lookup ends at its caller's deadline, and lookups
// stuck on it do not pile up threads. The lookups run in a child process
// whose private mount namespace points /etc/resolv.conf at a silent UDP
// socket on port 53 of a loopback address, with an /etc/hosts that does not
// hold the name.
TEST(ResolveTest, NameServerThatNeverAnswers) {
  // The executed child enters here and returns before the setup below, so it does not fork again.
  if (std::getenv(kInNamespace) != nullptr) {
    auto clock = std::make_shared<zavel::testing::FakeClock>();
    // The clock stands still, so every round has its full 300 ms left, about 1.8 s for all six.
    // Six is more than the four workers allowed: a thread left behind by each lookup would give 7
    // with this one, above the limit of 5 checked at the end.
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      auto r =
          Resolve("tcp", "logs.zavel.test:5044", SOCK_STREAM, *clock, clock->Now() + std::chrono::milliseconds(300));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "dial tcp: lookup logs.zavel.test: i/o timeout");
      EXPECT_TRUE(r.error().Is(ErrorCode::TimedOut));
    }
    // A lookup called off ends at once, however far its deadline.
    zavel::testing::CancelFd cancel;
    // Fired before the call, so the descriptor is already readable when the lookup begins to wait.
    cancel.Fire();
    auto r =
        Resolve("tcp", "logs.zavel.test:5044", SOCK_STREAM, *clock, clock->Now() + std::chrono::hours(1), cancel.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dial tcp: lookup logs.zavel.test: cancelled");
    EXPECT_TRUE(r.error().Is(ErrorCode::Cancelled));
    EXPECT_LE(threadCount(), 1 + 4);  // this thread and at most four stuck workers
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private mount namespace and port 53";

  // Port 53 of some address in 127/8 that nobody uses.
  Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent.valid());
  std::string server;
  for (int i = 0; i < 50 && server.empty(); ++i) {
    const std::string candidate = fmt::format("127.53.{}.{}", (::getpid() + i) % 250 + 1, i % 250 + 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, candidate.c_str(), &sa.sin_addr);
    if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) server = candidate;
  }
  ASSERT_FALSE(server.empty()) << "no free port 53 on loopback";

  zavel::testing::TempDir dir;
  // One long attempt keeps a stuck lookup blocked for longer than the child runs, so its thread is
  // still there to be counted.
  const std::string resolvConf =
      dir.WriteFile("resolv.conf", "nameserver " + server + "\noptions timeout:30 attempts:1\n");
  const std::string hosts = dir.WriteFile("hosts", "127.0.0.1 localhost\n::1 localhost\n");
  // Limits lookups to the hosts file and DNS, so no other name service of the host can answer
  // instead of the silent server.
  const std::string nsswitch = dir.WriteFile("nsswitch.conf", "hosts: files dns\n");
  const std::string out = dir.Path("child.out");

  // The paths are built before the fork: another thread could hold the allocator's lock at that
  // moment, and the child would then hang on its first allocation.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The mounts are made private before the binds; with shared propagation the replaced /etc files
  // would show up in the host's namespace too.
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    // 120, 121 and 122 tell a failed setup, output file and exec apart from a failed test, for
    // which GoogleTest exits with 1.
    if (!ok) ::_exit(120);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(121);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    char env[] = "ZAVEL_TEST_SILENT_RESOLVER=1";
    char* envp[] = {env, nullptr};
    char arg0[] = "net_address_test";
    // Without the filter the child would run every test in the binary.
    char filter[] = "--gtest_filter=ResolveTest.NameServerThatNeverAnswers";
    char* argv[] = {arg0, filter, nullptr};
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(122);
  }

  // Bounded: without a deadline of its own the first lookup alone would
  // take the resolver's 30 s.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // A pidfd becomes readable when its process ends, which gives the wait a limit that waitpid
  // lacks.
  ASSERT_TRUE(pidfd.valid());
  pollfd p{pidfd.get(), POLLIN, 0};
  const bool ended = ::poll(&p, 1, 20000) == 1;
  // Must come before waitpid, which would otherwise block for as long as a stuck child lives.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string childOut = zavel::testing::ReadFile(out);
  // Checked first, since a killed child also fails WIFEXITED, and that would hide the real reason.
  ASSERT_TRUE(ended) << "the lookups were still running after 20 s\n" << childOut;
  ASSERT_TRUE(WIFEXITED(status)) << childOut;
  ASSERT_NE(WEXITSTATUS(status), 120) << "cannot set up the mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << childOut;

  // The lookups did reach the silent server.
  char buf[512];
  // The child has ended, so its queries are already queued and no wait is needed. Without this
  // check, lookups that timed out without ever asking the server would pass.
  EXPECT_GT(::recv(silent.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace zavel::net
