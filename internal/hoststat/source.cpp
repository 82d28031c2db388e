#include "internal/hoststat/source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/hoststat/cpu.h"

namespace zavel::hoststat {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

// ---- the worker process ----------------------------------------------
// Everything from here to workerMain runs in the forked worker, a copy of a
// possibly multi-threaded agent: system calls only, no allocation, no
// locks, and _exit rather than exit.

// One answer on the channel; the request is the path's bytes alone.
struct StatfsReply {
  int32_t err;  // 0 or the errno of the call
  int32_t unused;
  struct statfs st;
};

int statfsCall(const char* path, struct statfs* out) { return ::statfs(path, out) == 0 ? 0 : errno; }

pid_t workerParent = -1;

// A termination request that reaches a worker is meant for the agent.
void passSignalOn(int sig) {
  const int saved = errno;
  if (::getppid() == workerParent) ::kill(workerParent, sig);
  errno = saved;
}

void closeFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  struct rlimit rl {};
  const long last = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536
                        ? static_cast<long>(rl.rlim_cur)
                        : 65536;
  for (long fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void workerMain(int channel, StatfsWorkers::Call call, pid_t parent) {
  workerParent = parent;
  // Ends with the thread that started it; if that is gone already, so is
  // the reason to run.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  ::prctl(PR_SET_NAME, "zavel-statfs");

  // Only the channel stays open (as 3): a worker stuck after the agent has
  // gone must not hold the agent's sockets, pipes or files open.
  constexpr int kChannel = 3;
  if (channel != kChannel && ::dup2(channel, kChannel) < 0) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  }
  closeFrom(kChannel + 1);

  struct sigaction sa {};
  sa.sa_handler = passSignalOn;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t mask;
  ::sigfillset(&mask);
  ::sigdelset(&mask, SIGTERM);
  ::sigdelset(&mask, SIGINT);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);

  char path[PATH_MAX + 1];
  for (;;) {
    // In the forked worker: the pool's lock held by the parent at fork time
    // is never taken here, and the worker's whole job is to wait.
    // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
    const ssize_t n = ::recv(kChannel, path, PATH_MAX, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);  // the agent closed the channel or is gone
    path[n] = '\0';
    StatfsReply reply{};
    reply.err = call(path, &reply.st);
    while (::send(kChannel, &reply, sizeof reply, MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) ::_exit(0);
    }
  }
}

// ---- end of the worker's code ----------------------------------------

std::string secondsText(Clock::Duration d) { return fmt::format("{:g}", std::chrono::duration<double>(d).count()); }

class RealKernelImpl final : public Kernel {
 public:
  explicit RealKernelImpl(std::shared_ptr<Clock> clock)
      : workers_(nullptr, StatfsWorkers::kMaxWorkers, std::move(clock)) {}

  Result<struct statfs> Statfs(const std::string& path) override {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return Fail(ErrnoError("statfs", path, errno));
    return st;
  }
  Result<struct statfs> StatfsWithin(const std::string& path, std::chrono::milliseconds wait) override {
    return workers_.Run(path, wait);
  }
  Result<struct sysinfo> Sysinfo() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) {
      const int err = errno;
      return Fail("sysinfo: " + ErrnoText(err), CodeForErrno(err), err);
    }
    return si;
  }
  int64_t ClockTicks() override {
    static const int64_t ticks = [] {
      const long t = ::sysconf(_SC_CLK_TCK);
      return t > 0 ? static_cast<int64_t>(t) : int64_t{100};
    }();
    return ticks;
  }
  int64_t PageSize() override {
    static const int64_t size = [] {
      const long p = ::sysconf(_SC_PAGESIZE);
      return p > 0 ? static_cast<int64_t>(p) : int64_t{4096};
    }();
    return size;
  }
  Result<std::string> Hostname() override {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      const int err = errno;
      return Fail("gethostname: " + ErrnoText(err), CodeForErrno(err), err);
    }
    return std::string(buf);
  }

 private:
  StatfsWorkers workers_;
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

Roots Roots::FromEnvironment() {
  Roots r;
  r.proc = envOr("HOST_PROC", "/proc");
  r.sys = envOr("HOST_SYS", "/sys");
  r.dev = envOr("HOST_DEV", "/dev");
  r.run = envOr("HOST_RUN", "/run");
  r.root = "/";
  r.hostRoot = envOr("HOST_ROOT", "/");
  return r;
}

Roots Roots::Under(std::string_view dir) {
  Roots r;
  const std::string d(dir);
  r.proc = d + "/proc";
  r.sys = d + "/sys";
  r.dev = d + "/dev";
  r.run = d + "/run";
  r.root = d;
  return r;
}

std::string Roots::HostPath(std::string_view mountpoint) const {
  while (!mountpoint.empty() && mountpoint.front() == '/') mountpoint.remove_prefix(1);
  // The host's / is the root itself, without a slash added.
  return join(hostRoot, mountpoint);
}

std::string Roots::join(std::string_view root, std::string_view rel) {
  std::string s(root);
  if (rel.empty()) return s;
  if (s.empty() || s.back() != '/') s.push_back('/');
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  s.append(rel);
  return s;
}

std::shared_ptr<Kernel> RealKernel(std::shared_ptr<Clock> clock) {
  return std::make_shared<RealKernelImpl>(std::move(clock));
}

StatfsWorkers::StatfsWorkers(Call call, size_t maxWorkers, std::shared_ptr<Clock> clock)
    : call_(call != nullptr ? call : statfsCall),
      maxWorkers_(maxWorkers > 0 ? maxWorkers : 1),
      clock_(std::move(clock)) {}

StatfsWorkers::~StatfsWorkers() {
  for (Worker& w : workers_) {
    ::close(w.fd);
    ::kill(w.pid, SIGKILL);
    // An idle worker ends at once; a stuck one only when its call returns,
    // and nobody waits for that.
    if (!w.busy) ::waitpid(w.pid, nullptr, 0);
  }
}

std::vector<pid_t> StatfsWorkers::WorkerPids() {
  std::lock_guard lock(mutex_);
  collectLateAnswers();
  std::vector<pid_t> out;
  out.reserve(workers_.size());
  for (const Worker& w : workers_) out.push_back(w.pid);
  return out;
}

void StatfsWorkers::drop(size_t i) {
  Worker& w = workers_[i];
  ::close(w.fd);
  // The channel reads end-of-file once the worker's descriptors are
  // closed, which is the last step of its exit: this wait is short.
  ::kill(w.pid, SIGKILL);
  ::waitpid(w.pid, nullptr, 0);
  workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
}

void StatfsWorkers::collectLateAnswers() {
  for (size_t i = 0; i < workers_.size();) {
    Worker& w = workers_[i];
    if (w.busy) {
      struct pollfd p {
        w.fd, POLLIN, 0
      };
      if (::poll(&p, 1, 0) > 0) {
        StatfsReply reply;
        // Never blocks: MSG_DONTWAIT, and poll said an answer is there.
        // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
        if (::recv(w.fd, &reply, sizeof reply, MSG_DONTWAIT) <= 0) {
          drop(i);
          continue;
        }
        w.busy = false;  // the answer is stale; the worker is free again
      }
    }
    ++i;
  }
}

Status StatfsWorkers::spawn() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    const int err = errno;
    return Fail("socketpair: " + ErrnoText(err), CodeForErrno(err), err);
  }
  const pid_t parent = ::getpid();
  // No signal handler of the agent may run in the worker before it has set
  // up its own.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) workerMain(sv[1], call_, parent);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return Fail("fork: " + ErrnoText(err), CodeForErrno(err), err);
  }
  workers_.push_back(Worker{pid, sv[0], false, {}, {}});
  return {};
}

Result<struct statfs> StatfsWorkers::Run(const std::string& path, std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  collectLateAnswers();

  const Clock::TimePoint now = clock_->Now();
  for (const Worker& w : workers_) {
    if (w.busy && w.path == path) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - w.since);
      return Fail(fmt::format("statfs {}: skipped: an earlier call has been waiting for {} s", path, waited.count()),
                  ErrorCode::Unavailable);
    }
  }
  if (path.size() > PATH_MAX - 1) return Fail(ErrnoError("statfs", path, ENAMETOOLONG));

  // A free worker, else a new one while there is room. A worker may have
  // ended since its last answer (killed by hand): the send fails, and one
  // replacement is tried.
  for (int attempt = 0;; ++attempt) {
    size_t i = 0;
    while (i < workers_.size() && workers_[i].busy) ++i;
    if (i == workers_.size()) {
      if (workers_.size() >= maxWorkers_) {
        return Fail(
            fmt::format("statfs {}: skipped: {} calls to other mounts have not returned", path, workers_.size()),
            ErrorCode::Unavailable);
      }
      if (auto st = spawn(); !st) return Fail(st.error().wrap("statfs " + path + ": cannot start a worker"));
    }
    Worker& w = workers_[i];
    if (::send(w.fd, path.data(), path.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(path.size())) {
      w.busy = true;
      w.path = path;
      w.since = now;
      break;
    }
    drop(i);
    if (attempt > 0) return Fail("statfs " + path + ": the worker ended", ErrorCode::Io);
  }

  // The worker just given the call is the only busy one with this path.
  size_t i = 0;
  while (!(workers_[i].busy && workers_[i].path == path)) ++i;
  Worker& w = workers_[i];
  const auto deadline = now + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_->Now());
    struct pollfd p {
      w.fd, POLLIN, 0
    };
    const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) break;
    if (r < 0 && errno == EINTR) continue;
    // The worker stays with the call; collectLateAnswers frees it.
    if (r == 0) return Fail("statfs " + path + ": timed out after " + secondsText(wait) + " s", ErrorCode::TimedOut);
    const int err = errno;
    return Fail("statfs " + path + ": poll: " + ErrnoText(err), CodeForErrno(err), err);
  }
  StatfsReply reply;
  // poll above said the answer is there: this read does not wait.
  // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
  if (::recv(w.fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) {
    drop(i);
    return Fail("statfs " + path + ": the worker ended", ErrorCode::Io);
  }
  w.busy = false;
  if (reply.err != 0) return Fail(ErrnoError("statfs", path, reply.err));
  return reply.st;
}

Source::Source(Roots roots, std::shared_ptr<Kernel> kernel, std::shared_ptr<Clock> clock)
    : roots_(std::move(roots)), kernel_(std::move(kernel)), clock_(std::move(clock)) {
  FileReader reader;
  if (auto stat = ReadCPUTimes(*this, reader)) lastPerCPUTimes_ = std::move(stat->perCPU);
}

double Source::WallSeconds() const {
  const Timestamp now = clock_->WallNow();
  return static_cast<double>(now.seconds) + static_cast<double>(now.nanos) / 1e9;
}

std::vector<CPUTimes> Source::ReplacePerCPUSample(std::vector<CPUTimes> sample) {
  std::lock_guard lock(perCPUMutex_);
  std::swap(lastPerCPUTimes_, sample);
  return sample;
}

Result<uint64_t> Source::BootTime() {
  std::lock_guard lock(bootMutex_);
  if (bootTimeCacheEnabled_ && bootTime_) return *bootTime_;

  FileReader reader;
  // lxc and docker guests see the host's btime, which says nothing of their
  // own start; only outside them is the btime line required.
  bool guest = false;
  if (auto env = reader.Read(roots_.Proc("1/environ")); env && contains(*env, "container=lxc")) guest = true;
  struct stat st {};
  if (!guest && ::stat(roots_.Root(".dockerenv").c_str(), &st) == 0) guest = true;
  if (!guest) {
    if (auto cg = reader.Read(roots_.Proc("self/cgroup")); cg && (contains(*cg, "docker") || contains(*cg, "lxc")))
      guest = true;
  }
  if (!guest) {
    auto stat = reader.Read(roots_.Proc("stat"));
    if (!stat) return Fail(stat.error());
    bool found = false;
    std::string_view s = *stat;
    while (!s.empty()) {
      const size_t nl = s.find('\n');
      std::string_view line = s.substr(0, nl);
      if (line.starts_with("btime")) {
        found = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
    if (!found) return Fail("could not find btime", ErrorCode::InvalidInput);
  }

  auto up = reader.Read(roots_.Proc("uptime"));
  if (!up) return Fail(up.error());
  std::string_view u = *up;
  const size_t end = u.find_first_of(" \t\n");
  const std::string field(u.substr(0, end));
  char* stop = nullptr;
  errno = 0;
  const double uptime = std::strtod(field.c_str(), &stop);
  if (field.empty() || stop != field.c_str() + field.size() || errno != 0 || !std::isfinite(uptime)) {
    return Fail("parse uptime: invalid value \"" + field + "\"", ErrorCode::InvalidInput);
  }
  const double boot = WallSeconds() - uptime;
  const uint64_t value = boot > 0 ? static_cast<uint64_t>(boot) : 0;
  if (bootTimeCacheEnabled_) bootTime_ = value;
  return value;
}

}  // namespace zavel::hoststat
