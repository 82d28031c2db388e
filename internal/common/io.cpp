#include "internal/common/io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

namespace zavel {

namespace {

std::unexpected<Error> errnoFailure(int err) { return Fail(ErrnoText(err), CodeForErrno(err), err); }

std::unexpected<Error> timedOut() { return Fail("i/o timeout", ErrorCode::TimedOut); }

// A kept tail larger than this is not kept as spare capacity once written.
constexpr size_t kKeptTailBytes = 64 << 10;

// Waits until fd has room, the deadline passes or stopFd turns readable.
// An error or hang-up on fd ends the wait too; the next write reports it.
// To the writer a stop is one more stalled reader: the record is dropped
// and counted like any other, and the syslog channel keeps its connection,
// so the stop keeps the stall's code.
Status waitWritable(int fd, int stopFd, const Clock& clock, Clock::TimePoint deadline) {
  Status st = WaitReady(fd, POLLOUT, clock, deadline, stopFd);
  if (!st && st.error().Is(ErrorCode::Cancelled)) return Fail("stopping", ErrorCode::TimedOut);
  return st;
}

}  // namespace

Status WaitReady(int fd, short events, const Clock& clock, Clock::TimePoint deadline, int cancelFd) {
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
    pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};  // poll skips a negative descriptor
    const int r = ::poll(p, 2, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoFailure(errno);
    }
    if ((p[1].revents & POLLIN) != 0) return Fail("cancelled", ErrorCode::Cancelled);
    if (r > 0) return {};
    // poll slept the whole time left. Deciding here rather than by asking
    // the clock again keeps a fake clock, which does not move while the
    // process waits, from looping for ever.
    if (!clamped) return timedOut();
  }
}

Status WriteAll(int fd, std::string_view data, WriteCall call, const Clock* clock, Clock::TimePoint deadline,
                int cancelFd) {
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
    const Status ready = clock != nullptr ? WaitReady(fd, POLLOUT, *clock, deadline, cancelFd)
                                          : WaitReady(fd, POLLOUT, *SystemClock(), kNoDeadline, cancelFd);
    if (!ready) return ready;
  }
  return {};
}

int StopFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void RequestStop() {
  // Never read: the counter stays above zero, so the descriptor stays
  // readable for every later wait.
  const uint64_t one = 1;
  if (const int fd = StopFd(); fd >= 0) (void)!::write(fd, &one, sizeof one);
}

bool StopRequested() {
  pollfd p{StopFd(), POLLIN, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

RecordWriter::RecordWriter(WriteCall call, Clock::Duration patience, int stopFd, std::shared_ptr<Clock> clock)
    : call_(call), patience_(patience), stopFd_(stopFd), clock_(std::move(clock)) {}

Status RecordWriter::push(int fd, std::string_view& data) {
  // MSG_DONTWAIT makes any socket's send non-blocking for this call alone,
  // without touching a descriptor that others may share.
  const int sendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
  if (stalled_ && !data.empty()) {
    // Only room that the reader made counts: a short record that fits in
    // what was left when the reader stopped would end the stall for one
    // record and start another wait for the next. poll marks a pipe
    // writable once a whole buffer page is free, a datagram socket once the
    // reader's queue has room, a stream once most of what was sent is read.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return timedOut();
  }
  while (!data.empty()) {
    size_t len = data.size();
    if (guardBlocking_) {
      len = std::min<size_t>(len, PIPE_BUF);
      if (stalled_) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) return timedOut();
      } else if (auto st = waitWritable(fd, stopFd_, *clock_, clock_->Now() + patience_); !st) {
        return st;
      }
    }
    const ssize_t n =
        call_ == WriteCall::Send ? ::send(fd, data.data(), len, sendFlags) : ::write(fd, data.data(), len);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return errnoFailure(err);
    if (stalled_) return timedOut();
    // The patience runs from the last progress: a slow reader that keeps
    // taking bytes is waited for, one that took nothing for that long is
    // not.
    if (auto st = waitWritable(fd, stopFd_, *clock_, clock_->Now() + patience_); !st) return st;
  }
  return {};
}

void RecordWriter::noteStall(bool recordDropped) {
  stalled_ = true;
  if (recordDropped) ++dropped_;
}

Status RecordWriter::Write(int fd, std::string_view record) {
  if (!tail_.empty()) {
    std::string_view rest = tail_;
    const Status st = push(fd, rest);
    if (!st) {
      if (!st.error().Is(ErrorCode::TimedOut)) {
        // The stream is broken; its half record goes with it.
        tail_.clear();
        return st;
      }
      tail_.erase(0, tail_.size() - rest.size());
      noteStall(true);
      return st;
    }
    tail_.clear();
    if (tail_.capacity() > kKeptTailBytes) std::string().swap(tail_);
  }
  std::string_view rest = record;
  const Status st = push(fd, rest);
  if (st) {
    if (stalled_) {
      stalled_ = false;
      recovered_ += dropped_;
      dropped_ = 0;
    }
    return {};
  }
  if (!st.error().Is(ErrorCode::TimedOut)) return st;
  const bool nothingWritten = rest.size() == record.size();
  if (!nothingWritten) tail_.assign(rest);
  noteStall(nothingWritten);
  return st;
}

void RecordWriter::Forget() {
  if (tail_.empty()) return;
  std::string().swap(tail_);
  ++dropped_;  // only a stall leaves a tail, and half a record is lost
}

uint64_t RecordWriter::TakeRecovered() { return std::exchange(recovered_, 0); }

}  // namespace zavel
