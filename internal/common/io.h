#pragma once

#include <cstdint>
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
// call on fd reports it. Fails with "i/o timeout" (TimedOut) or poll's errno.
[[nodiscard]] Status WaitReady(int fd, short events, const Clock& clock, Clock::TimePoint deadline);

// Writes all of data to fd, resuming after EINTR and short writes, so one
// call is one whole line or document (over a datagram socket, one datagram).
// On a blocking fd the kernel does the waiting; on a non-blocking one the
// write waits for room until deadline on clock (no clock: without limit).
// The deadline is only looked at when the fd is full. Errors are bare (the
// errno's text and code, or "i/o timeout"): the caller wraps them with what
// it was writing where.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, WriteCall call = WriteCall::Write,
                              const Clock* clock = nullptr, Clock::TimePoint deadline = kNoDeadline);

}  // namespace zavel
