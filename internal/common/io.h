#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/error.h"

namespace zavel {

// No time limit.
inline constexpr Clock::TimePoint kNoDeadline = Clock::TimePoint::max();

// How WriteAll hands bytes to the kernel.
enum class WriteCall : uint8_t {
  Write,  // write(2): files, pipes, terminals
  // send(2) with MSG_NOSIGNAL, for sockets: a peer that has reset the
  // connection is an error of this write, not a SIGPIPE for the process.
  Send,
};

// Waits until fd is ready for events (POLLIN, POLLOUT) or deadline, read on
// clock, has passed. An error or hang-up on fd also ends the wait; the next
// call on fd reports it. Fails with "i/o timeout" (TimedOut) or poll's errno,
// or with "cancelled" (Cancelled) as soon as cancelFd (-1: none) is readable,
// even when fd is ready too.
[[nodiscard]] Status WaitReady(int fd, short events, const Clock& clock, Clock::TimePoint deadline, int cancelFd = -1);

// Writes all of data to fd, resuming after EINTR and short writes, so one
// call is one whole line or document (over a datagram socket, one datagram).
// On a blocking fd the kernel does the waiting; on a non-blocking one the
// write waits for room until deadline on clock (no clock: without limit).
// The deadline and cancelFd (as in WaitReady) are only looked at when the fd
// is full. Errors are bare (the errno's text and code, "i/o timeout" or
// "cancelled"): the caller wraps them with what it was writing where.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, WriteCall call = WriteCall::Write,
                              const Clock* clock = nullptr, Clock::TimePoint deadline = kNoDeadline, int cancelFd = -1);

// A descriptor that turns readable, and stays readable, once the process is
// asked to stop (SIGINT, SIGTERM). Every wait for a reader that may never
// come back watches it, so that a stop is obeyed at once whatever the reader
// does.
// -1 when the kernel gave no eventfd (the waits then end on their deadline).
[[nodiscard]] int StopFd();
// Makes StopFd readable for good. Safe from any thread.
void RequestStop();
// Whether the process has been asked to stop: for work that runs in steps
// (a queue's replay) and can end between two of them.
[[nodiscard]] bool StopRequested();

// Whole records (log lines, documents) over one descriptor whose reader may
// stop reading: a syslog daemon that hangs, a pipe nobody drains, a paused
// terminal. A record waits for room while the reader takes bytes; when it
// takes none for the patience, or the process is asked to stop, the reader
// counts as stalled. From then on every record is tried once without waiting
// and dropped (counted) when there is no room, until one goes through whole:
// the stall has ended and its count is handed out once (TakeRecovered).
//
// A record cut short keeps its unwritten tail, which goes out before any
// later record, so a stream never holds half a record glued to the next.
//
// Writes never block in the kernel when the descriptor is non-blocking (or,
// with WriteCall::Send, a socket of any kind); on a blocking descriptor of
// another kind the kernel waits, without the patience. Not thread-safe: the
// owner serialises writes.
class RecordWriter {
 public:
  explicit RecordWriter(WriteCall call, Clock::Duration patience, int stopFd = StopFd(),
                        std::shared_ptr<Clock> clock = SystemClock());

  // Writes the record whole, finishing first a tail left by an earlier one.
  // Fails with ErrorCode::TimedOut when the record was dropped, or went out
  // only in part (its tail is kept), because the reader stalled; with the
  // errno's error when a write failed outright (the record is lost then, and
  // not counted as dropped by a stall).
  [[nodiscard]] Status Write(int fd, std::string_view record);

  // The descriptor was replaced (a new connection): a kept tail belongs to
  // the old stream and is dropped with it.
  void Forget();

  // Records dropped during the stall that ended with the last whole write,
  // handed out once; 0 when there is none to tell.
  [[nodiscard]] uint64_t TakeRecovered();

  [[nodiscard]] bool stalled() const { return stalled_; }

  // The descriptor blocks and cannot be given a non-blocking open file
  // description of its own (an inherited pipe without /proc to reopen it
  // through): each write first waits for room, the patience and the stop
  // as for a non-blocking one, and writes at most PIPE_BUF bytes, which a
  // pipe with room takes without blocking.
  void GuardBlockingWrites() { guardBlocking_ = true; }

 private:
  // Writes the front of data, removing what went out. Waits for room unless
  // stalled.
  [[nodiscard]] Status push(int fd, std::string_view& data);
  void noteStall(bool recordDropped);

  WriteCall call_;
  Clock::Duration patience_;
  int stopFd_;
  std::shared_ptr<Clock> clock_;
  std::string tail_;
  bool stalled_ = false;
  bool guardBlocking_ = false;
  uint64_t dropped_ = 0;    // in the stall going on
  uint64_t recovered_ = 0;  // of stalls that ended, not yet handed out
};

}  // namespace zavel
