#pragma once

// Reading "host:port" addresses and resolving them for a dial.

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/error.h"

namespace zavel::net {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port" or "[v6]:port" at the last colon. A host with a colon
// of its own must be bracketed, so "127.0.0.1:5044:5044" is refused rather
// than guessed at. Errors (InvalidInput) read "address <address>: <why>".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The addresses that "host:port" stands for, for a socket of socktype
// (SOCK_STREAM, SOCK_DGRAM); an empty host is the loopback addresses. The
// port must be plain decimal 0..65535, never a service name. Errors read
// "dial <network>: ...": the address's own error, or "lookup <host>: <why>"
// (NotFound for a name that does not exist, TimedOut with "i/o timeout"
// once deadline, read on clock, has passed: the system's resolver has
// limits of its own, far longer than a dial's; Cancelled with "cancelled"
// as soon as cancelFd, -1 for none, is readable while a name is awaited).
[[nodiscard]] Result<AddrInfoPtr> Resolve(std::string_view network, std::string_view address, int socktype,
                                          const Clock& clock, Clock::TimePoint deadline, int cancelFd = -1);

// "ip:port", with brackets around an IPv6 address; "?" when it cannot be
// printed.
[[nodiscard]] std::string SockaddrText(const sockaddr* sa, socklen_t len);

}  // namespace zavel::net
