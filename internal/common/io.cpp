#include "internal/common/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace zavel {

namespace {

std::unexpected<Error> errnoFailure(int err) { return Fail(ErrnoText(err), CodeForErrno(err), err); }

std::unexpected<Error> timedOut() { return Fail("i/o timeout", ErrorCode::TimedOut); }

}  // namespace

Status WaitReady(int fd, short events, const Clock& clock, Clock::TimePoint deadline) {
  for (;;) {
    int timeoutMs = -1;
    bool clamped = false;
    if (deadline != kNoDeadline) {
      const auto now = clock.Now();
      if (now >= deadline) return timedOut();
      const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      clamped = left > INT_MAX;
      timeoutMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoFailure(errno);
    }
    if (r > 0) return {};
    // poll slept the whole time left. Deciding here rather than by asking
    // the clock again keeps a fake clock, which does not move while the
    // process waits, from looping for ever.
    if (!clamped) return timedOut();
  }
}

Status WriteAll(int fd, std::string_view data, WriteCall call, const Clock* clock, Clock::TimePoint deadline) {
  while (!data.empty()) {
    const ssize_t n = call == WriteCall::Send ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                              : ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return errnoFailure(err);
    // Without a clock there is no deadline, and WaitReady never reads one.
    const Status ready = clock != nullptr ? WaitReady(fd, POLLOUT, *clock, deadline)
                                          : WaitReady(fd, POLLOUT, *SystemClock(), kNoDeadline);
    if (!ready) return ready;
  }
  return {};
}

}  // namespace zavel
