#pragma once

// Client connections to a peer: TCP, UDP and TLS over TCP, each dialled
// within a deadline. Errors keep the form "<op> <network> <peer>: <why>"
// ("dial tcp 127.0.0.1:5044: connect: connection refused") and carry a code
// for decisions: TimedOut, Cancelled, Refused, NotFound (a name that does
// not resolve), Permission (a peer that is not trusted), Closed,
// InvalidInput...

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/io.h"  // kNoDeadline

namespace zavel::net {

class TLSClientConfig;

enum class Network : uint8_t { TCP, UDP };

// "tcp", "udp".
[[nodiscard]] std::string_view NetworkName(Network network);

// One open connection: a TCP stream, a UDP socket associated with its peer,
// or TLS over TCP. Deadlines are instants on the clock of the dialer that
// made the connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // The limit for every later Write; kNoDeadline for none.
  [[nodiscard]] virtual Status SetWriteDeadline(Clock::TimePoint deadline) = 0;
  // Hands all of data to the connection (over UDP as one datagram), or
  // fails once the deadline has passed ("write tcp <peer>: i/o timeout").
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  // Takes in, without waiting, what the peer sent unasked, and fails
  // ("write tcp <peer>: ...") once the peer has refused or ended the
  // connection: a TLS alert, close_notify, the end of the stream, a reset.
  // A write into such a connection still succeeds locally and is lost, so a
  // caller checks before and after a batch of writes before it counts the
  // batch as delivered. Anything else the peer sends is dropped; over UDP
  // there is nothing to check.
  [[nodiscard]] virtual Status CheckPeer() = 0;
  // Releases the connection; a second Close fails with Closed.
  [[nodiscard]] virtual Status Close() = 0;
};

// Makes connections. Tests of what sits above a connection use a fake one.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to address, "host:port" or "[v6]:port", resolving the name,
  // connecting and (with tls, TCP only) the handshake all within the one
  // deadline (kNoDeadline for none). Over UDP nothing is sent, so this
  // succeeds whenever the address resolves in time.
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> Dial(Network network, std::string_view address,
                                                           const TLSClientConfig* tls, Clock::TimePoint deadline) = 0;
};

// The dialer over the host's sockets. Deadlines given to it and to its
// connections are read on clock. A wait lasts the time left and then times
// out, so with a fake clock, which stands still while a socket is awaited,
// it still ends.
//
// Once cancelFd (-1: none; the caller keeps it open) is readable, no dial
// starts, and every wait of a dial (the name lookup, the connection, the
// TLS handshake) and of its connections' Write ends at once with
// ErrorCode::Cancelled: "dial tcp 127.0.0.1:5044: cancelled",
// "dial tcp: lookup <host>: cancelled", "write tcp <peer>: cancelled". A
// TLS write called off midway leaves the connection unusable, as a timed
// out one does.
[[nodiscard]] std::shared_ptr<Dialer> NewDialer(std::shared_ptr<Clock> clock, int cancelFd = -1);

}  // namespace zavel::net
