#pragma once

// Between the dialer and the TLS layer.

#include <memory>
#include <string>

#include "internal/common/clock.h"
#include "internal/common/fd.h"
#include "internal/net/net.h"
#include "internal/net/tls.h"

namespace zavel::net::detail {

// The name the server's certificate must carry: the host part of address
// (everything before its last colon), brackets of an IPv6 literal removed.
[[nodiscard]] std::string ServerName(std::string_view address);

// Runs the client handshake on fd, a connected TCP socket to peer, within
// deadline, and checks the server against config and serverName.
[[nodiscard]] Result<std::unique_ptr<Conn>> StartTLS(Fd fd, std::string peer, const TLSClientConfig& config,
                                                     const std::string& serverName, std::shared_ptr<Clock> clock,
                                                     Clock::TimePoint deadline);

}  // namespace zavel::net::detail
