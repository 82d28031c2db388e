#include "internal/hoststat/statfs_workers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>

namespace zavel::hoststat {

namespace {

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

// Tenths of a second: a call's wait, counted from when it was made, reads
// 5 rather than 4.99998.
std::string secondsText(Clock::Duration d) {
  return fmt::format("{:g}", std::round(std::chrono::duration<double>(d).count() * 10) / 10);
}

}  // namespace

StatfsWorkers::StatfsWorkers(Call call, size_t maxWorkers, std::shared_ptr<Clock> clock, int stopFd)
    : call_(call != nullptr ? call : statfsCall),
      maxWorkers_(maxWorkers > 0 ? maxWorkers : 1),
      clock_(std::move(clock)),
      stopFd_(stopFd) {}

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
  // Every worker is looked at, idle ones too: one that ended (killed by
  // hand, say) reads end-of-file and is reaped, wherever it stands.
  size_t idle = 0;
  for (size_t i = 0; i < workers_.size();) {
    Worker& w = workers_[i];
    struct pollfd p {
      w.fd, POLLIN, 0
    };
    if (::poll(&p, 1, 0) > 0) {
      StatfsReply reply;
      // Never blocks: MSG_DONTWAIT, and poll said something is there.
      // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
      if (!w.busy || ::recv(w.fd, &reply, sizeof reply, MSG_DONTWAIT) <= 0) {
        drop(i);
        continue;
      }
      w.busy = false;  // the answer is stale; the worker is free again
    }
    if (!w.busy && ++idle > kParallel) {
      drop(i);
      continue;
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
  workers_.push_back(Worker{pid, sv[0], false, {}, {}, kNoCall, false});
  return {};
}

StatfsWorkers::Dispatched StatfsWorkers::dispatch(const std::string& path, size_t call, Clock::TimePoint now,
                                                  Result<struct statfs>& out) {
  // A free worker, else a new one while there is room. A worker may have
  // ended since its last answer (killed by hand): the send fails, and one
  // replacement is tried.
  for (int attempt = 0;; ++attempt) {
    size_t i = 0;
    while (i < workers_.size() && workers_[i].busy) ++i;
    if (i == workers_.size()) {
      if (workers_.size() >= maxWorkers_) return Dispatched::NoWorker;
      if (auto st = spawn(); !st) {
        out = Fail(st.error().wrap("statfs " + path + ": cannot start a worker"));
        return Dispatched::Failed;
      }
    }
    Worker& w = workers_[i];
    if (::send(w.fd, path.data(), path.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(path.size())) {
      w.busy = true;
      w.path = path;
      w.since = now;
      w.call = call;
      w.slow = false;
      return Dispatched::Sent;
    }
    drop(i);
    if (attempt > 0) {
      out = Fail("statfs " + path + ": the worker ended", ErrorCode::Io);
      return Dispatched::Failed;
    }
  }
}

Result<struct statfs> StatfsWorkers::Run(const std::string& path, std::chrono::milliseconds wait) {
  return std::move(RunAll({path}, wait).front().result);
}

std::vector<StatfsAnswer> StatfsWorkers::RunAll(const std::vector<std::string>& paths, std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  collectLateAnswers();

  std::vector<StatfsAnswer> answers(paths.size(), StatfsAnswer{Fail("statfs: not tried"), {}});
  const Clock::TimePoint start = clock_->Now();
  const Clock::TimePoint deadline = start + wait;
  std::vector<size_t> queue;  // calls not yet made, in order
  for (size_t c = 0; c < paths.size(); ++c) {
    const std::string& path = paths[c];
    const auto stuck = std::find_if(workers_.begin(), workers_.end(),
                                    [&](const Worker& w) { return w.busy && w.call == kNoCall && w.path == path; });
    if (stuck != workers_.end()) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(start - stuck->since);
      answers[c].result =
          Fail(fmt::format("statfs {}: skipped: an earlier call has been waiting for {} s", path, waited.count()),
               ErrorCode::Unavailable);
    } else if (path.size() > PATH_MAX - 1) {
      answers[c].result = Fail(ErrnoError("statfs", path, ENAMETOOLONG));
    } else {
      queue.push_back(c);
    }
  }

  auto inFlight = [&] {
    return std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.call != kNoCall; });
  };
  auto giveUp = [&](const std::function<Error(const Worker&)>& why) {
    for (Worker& w : workers_) {
      if (w.call == kNoCall) continue;
      answers[w.call].result = Fail(why(w));
      w.call = kNoCall;  // the worker stays with the call; collectLateAnswers frees it
    }
  };
  size_t next = 0;  // of queue
  for (;;) {
    // Make calls while fewer than kParallel are young: a call out for
    // kSlowAfter no longer holds the others back.
    const Clock::TimePoint now = clock_->Now();
    while (next < queue.size()) {
      const auto young =
          std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.call != kNoCall && !w.slow; });
      if (static_cast<size_t>(young) >= kParallel) break;
      const size_t c = queue[next];
      const Dispatched d = dispatch(paths[c], c, now, answers[c].result);
      if (d == Dispatched::NoWorker) break;
      ++next;
    }
    if (inFlight() == 0) {
      // Every worker left is stuck on another mount.
      for (; next < queue.size(); ++next) {
        answers[queue[next]].result = Fail(fmt::format("statfs {}: skipped: {} calls to other mounts have not returned",
                                                       paths[queue[next]], workers_.size()),
                                           ErrorCode::Unavailable);
      }
      break;
    }

    // Wake for an answer, the stop, the deadline, or (with calls still to
    // make) the moment the oldest young call turns slow.
    Clock::TimePoint wake = deadline;
    if (next < queue.size()) {
      for (const Worker& w : workers_) {
        if (w.call != kNoCall && !w.slow) wake = std::min(wake, w.since + kSlowAfter);
      }
    }
    std::vector<pollfd> fds;
    std::vector<size_t> of;  // worker index of each fds entry
    for (size_t i = 0; i < workers_.size(); ++i) {
      if (workers_[i].call == kNoCall) continue;
      fds.push_back(pollfd{workers_[i].fd, POLLIN, 0});
      of.push_back(i);
    }
    fds.push_back(pollfd{stopFd_, POLLIN, 0});  // poll skips a negative descriptor
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    const int r = ::poll(fds.data(), fds.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      giveUp([&](const Worker& w) {
        return Error("statfs " + w.path + ": poll: " + ErrnoText(err), CodeForErrno(err), err);
      });
      break;
    }
    if ((fds.back().revents & POLLIN) != 0) {
      giveUp([](const Worker& w) { return Error("statfs " + w.path + ": cancelled", ErrorCode::Cancelled); });
      for (; next < queue.size(); ++next) {
        answers[queue[next]].result = Fail("statfs " + paths[queue[next]] + ": cancelled", ErrorCode::Cancelled);
      }
      break;
    }
    const Clock::TimePoint after = clock_->Now();
    // Answers, last index first: a worker that ended is dropped from the
    // list, which moves the ones after it.
    for (size_t k = of.size(); k-- > 0;) {
      if (fds[k].revents == 0) continue;
      Worker& w = workers_[of[k]];
      const size_t c = w.call;
      StatfsReply reply;
      // poll above said the answer is there: this read does not wait.
      // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
      if (::recv(w.fd, &reply, sizeof reply, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof reply)) {
        answers[c].result = Fail("statfs " + w.path + ": the worker ended", ErrorCode::Io);
        drop(of[k]);
        continue;
      }
      answers[c].took = after - w.since;
      answers[c].result = reply.err != 0 ? Result<struct statfs>(Fail(ErrnoError("statfs", w.path, reply.err)))
                                         : Result<struct statfs>(reply.st);
      w.busy = false;
      w.call = kNoCall;
    }
    if (r > 0) continue;
    // poll slept the whole time asked for. Deciding here rather than by
    // asking the clock again keeps a fake clock, which does not move while
    // the process waits, from looping for ever.
    if (wake < deadline) {
      for (Worker& w : workers_) {
        if (w.call != kNoCall && w.since + kSlowAfter <= wake) w.slow = true;
      }
      continue;
    }
    giveUp([&](const Worker& w) {
      return Error("statfs " + w.path + ": timed out after " + secondsText(deadline - w.since) + " s",
                   ErrorCode::TimedOut);
    });
    for (; next < queue.size(); ++next) {
      answers[queue[next]].result =
          Fail("statfs " + paths[queue[next]] + ": not tried: the " + secondsText(wait) + " s for statfs ran out",
               ErrorCode::TimedOut);
    }
    break;
  }
  return answers;
}

}  // namespace zavel::hoststat
