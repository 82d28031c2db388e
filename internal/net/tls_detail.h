#pragma once

// Between the dialer and the TLS layer, and between the TLS settings
// (tls.cpp) and the TLS connection (tls_conn.cpp).

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/fd.h"
#include "internal/net/net.h"
#include "internal/net/tls.h"

namespace zavel::net::detail {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The reason of the oldest queued OpenSSL error, or fallback; empties the
// thread's error queue.
[[nodiscard]] std::string OpensslReason(std::string_view fallback);

// A failure inside OpenSSL itself (memory, a context it cannot build):
// "tls: <reason>".
[[nodiscard]] std::unexpected<Error> OpensslFailure(std::string_view fallback);

// The name the server's certificate must carry: the host part of address
// (everything before its last colon), brackets of an IPv6 literal removed.
[[nodiscard]] std::string ServerName(std::string_view address);

// Runs the client handshake on fd, a connected TCP socket to peer, within
// deadline, and checks the server against config and serverName. Every
// wait of the handshake, and of the connection's writes, ends with
// "dial tcp <peer>: cancelled" or "write tcp <peer>: cancelled"
// (Cancelled) once cancelFd (-1: none) is readable.
[[nodiscard]] Result<std::unique_ptr<Conn>> StartTLS(Fd fd, std::string peer, const TLSClientConfig& config,
                                                     const std::string& serverName, std::shared_ptr<Clock> clock,
                                                     Clock::TimePoint deadline, int cancelFd);

}  // namespace zavel::net::detail
