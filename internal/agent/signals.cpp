#include "internal/agent/signals.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "internal/common/io.h"

namespace zavel::agent {

namespace {

const char* signalName(int signo) {
  switch (signo) {
    case 0:
      return nullptr;
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Start() {
  std::unique_ptr<StopSignals> s(new StopSignals());
  sigemptyset(&s->mask_);
  sigaddset(&s->mask_, SIGINT);
  sigaddset(&s->mask_, SIGTERM);
  sigaddset(&s->mask_, SIGHUP);
  sigaddset(&s->mask_, SIGUSR1);
  sigaddset(&s->mask_, SIGUSR2);
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &s->mask_, nullptr); err != 0) {
    return Fail(ErrnoText(err), CodeForErrno(err), err);
  }
  s->ready_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s->control_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->control_.valid()) s->ready_.reset();  // reported as a stop descriptor it could not get
  if (s->ready_.valid()) {
    try {
      s->waiter_ = std::thread([w = s.get()] { w->wait(); });
    } catch (const std::system_error&) {
      // Nothing would ever make the descriptor readable: the loop's set-up
      // reports it as a descriptor it could not get.
      s->ready_.reset();
      s->control_.reset();
    }
  }
  return s;
}

StopSignals::~StopSignals() {
  if (!waiter_.joinable()) return;
  // The waiter only wakes for a signal: one sent to it alone, after the
  // flag, ends it without counting as a stop. The signal is blocked in
  // every thread, so it wakes sigwait and ends nothing.
  ending_.store(true);
  if (::pthread_kill(waiter_.native_handle(), SIGTERM) == 0) {  // NOLINT(bugprone-bad-signal-to-kill-thread)
    waiter_.join();
  } else {
    waiter_.detach();  // cannot happen while it runs; never close its descriptor under it
    (void)ready_.release();
  }
}

void StopSignals::wait() {
  for (;;) {
    int signo = 0;
    if (::sigwait(&mask_, &signo) != 0) continue;
    if (ending_.load()) return;
    if (signo == SIGHUP || signo == SIGUSR1 || signo == SIGUSR2) {
      // Asks something of the loop, and never stops it.
      (signo == SIGHUP ? hups_ : signo == SIGUSR1 ? usr1_ : usr2_).fetch_add(1);
      const uint64_t one = 1;
      (void)!::write(control_.get(), &one, sizeof one);
      continue;
    }
    // Any wait on a console or syslog daemon that stopped reading ends now,
    // so the loop gets to the signal within the pass it is in.
    RequestStop();
    int none = 0;
    if (first_.compare_exchange_strong(none, signo)) {
      const uint64_t one = 1;
      (void)!::write(ready_.get(), &one, sizeof one);
    }
  }
}

StopSignals::ControlRequests StopSignals::TakeControl() {
  uint64_t count = 0;
  (void)!::read(control_.get(), &count, sizeof count);
  ControlRequests r;
  r.reload = hups_.exchange(0) > 0;
  r.usr1 = usr1_.exchange(0);
  r.usr2 = usr2_.exchange(0);
  return r;
}

const char* StopSignals::Take() {
  uint64_t count = 0;
  (void)!::read(ready_.get(), &count, sizeof count);
  return signalName(first_.load());
}

}  // namespace zavel::agent
