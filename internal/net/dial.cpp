#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "internal/common/fd.h"
#include "internal/common/io.h"
#include "internal/net/address.h"
#include "internal/net/net.h"
#include "internal/net/tls.h"
#include "internal/net/tls_detail.h"

namespace zavel::net {

std::string_view NetworkName(Network network) { return network == Network::UDP ? "udp" : "tcp"; }

namespace {

std::unexpected<Error> errnoFailure(std::string text, int err) {
  return Fail(fmt::format("{}: {}", text, ErrnoText(err)), CodeForErrno(err), err);
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// A TCP stream or a UDP socket associated with its peer.
class PlainConn final : public Conn {
 public:
  PlainConn(Fd fd, Network network, std::string peer, std::shared_ptr<Clock> clock, int cancelFd)
      : fd_(std::move(fd)),
        network_(NetworkName(network)),
        peer_(std::move(peer)),
        clock_(std::move(clock)),
        cancelFd_(cancelFd) {}

  Status SetWriteDeadline(Clock::TimePoint deadline) override {
    if (!fd_.valid()) return closedError("set");
    deadline_ = deadline;
    return {};
  }

  Status Write(std::string_view data) override {
    if (!fd_.valid()) return closedError("write");
    // A stream socket may take part of the line; the rest follows until the
    // deadline.
    if (auto st = WriteAll(fd_.get(), data, WriteCall::Send, clock_.get(), deadline_, cancelFd_); !st) {
      return Fail(st.error().wrap(fmt::format("write {} {}", network_, peer_)));
    }
    return {};
  }

  Status CheckPeer() override {
    if (!fd_.valid()) return closedError("write");
    // A datagram peer says nothing that matters; its refusals come back as
    // errors of the next write.
    if (network_ == "udp") return {};
    // A Logstash input never writes back: anything readable is the end of
    // the stream, a reset, or bytes of no interest (dropped, a bounded
    // amount per check).
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) {
        return Fail(fmt::format("write {} {}: connection closed by peer", network_, peer_), ErrorCode::Refused);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return {};
      return errnoFailure(fmt::format("write {} {}", network_, peer_), err);
    }
    return {};
  }

  Status Close() override {
    if (!fd_.valid()) return closedError("close");
    if (const int err = fd_.close(); err != 0) return errnoFailure(fmt::format("close {} {}", network_, peer_), err);
    return {};
  }

 private:
  [[nodiscard]] std::unexpected<Error> closedError(std::string_view op) const {
    return Fail(fmt::format("{} {} {}: connection already closed", op, network_, peer_), ErrorCode::Closed);
  }

  Fd fd_;
  std::string_view network_;
  std::string peer_;
  std::shared_ptr<Clock> clock_;
  int cancelFd_;
  Clock::TimePoint deadline_ = kNoDeadline;
};

struct Dialed {
  Fd fd;
  std::string peer;  // the address actually reached
};

// Opens a non-blocking TCP connection, trying each resolved address in
// turn, all within the one deadline; a cancel ends it at once.
Result<Dialed> dialTCP(std::string_view address, const Clock& clock, Clock::TimePoint deadline, int cancelFd) {
  auto res = Resolve("tcp", address, SOCK_STREAM, clock, deadline, cancelFd);
  if (!res) return Fail(res.error());
  std::unexpected<Error> last = Fail(fmt::format("dial tcp {}: no address", address), ErrorCode::NotFound);
  for (const addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    const std::string peer = SockaddrText(ai->ai_addr, ai->ai_addrlen);
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      const int err = errno;
      last = errnoFailure(fmt::format("dial tcp {}: socket", peer), err);
      continue;
    }
    const int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    const int connectErr = rc == 0 ? 0 : errno;
    if (rc != 0 && connectErr != EINPROGRESS && connectErr != EINTR) {
      last = errnoFailure(fmt::format("dial tcp {}: connect", peer), connectErr);
      continue;
    }
    if (rc != 0) {
      if (auto st = WaitReady(fd.get(), POLLOUT, clock, deadline, cancelFd); !st) {
        if (st.error().Is(ErrorCode::TimedOut) || st.error().Is(ErrorCode::Cancelled)) {
          return Fail(st.error().wrap(fmt::format("dial tcp {}", peer)));
        }
        last = Fail(st.error().wrap(fmt::format("dial tcp {}: poll", peer)));
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) {
        last = errnoFailure(fmt::format("dial tcp {}: connect", peer), soErr);
        continue;
      }
    }
    // Every write is meant to leave at once: a line, a document.
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Dialed{std::move(fd), peer};
  }
  return last;
}

// Associates a UDP socket with the first usable resolved address.
Result<Dialed> dialUDP(std::string_view address, const Clock& clock, Clock::TimePoint deadline, int cancelFd) {
  auto res = Resolve("udp", address, SOCK_DGRAM, clock, deadline, cancelFd);
  if (!res) return Fail(res.error());
  std::unexpected<Error> last = Fail(fmt::format("dial udp {}: no address", address), ErrorCode::NotFound);
  for (const addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    const std::string peer = SockaddrText(ai->ai_addr, ai->ai_addrlen);
    Fd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      const int err = errno;
      last = errnoFailure(fmt::format("dial udp {}: socket", peer), err);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      const int err = errno;
      last = errnoFailure(fmt::format("dial udp {}: connect", peer), err);
      continue;
    }
    return Dialed{std::move(fd), peer};
  }
  return last;
}

class SocketDialer final : public Dialer {
 public:
  SocketDialer(std::shared_ptr<Clock> clock, int cancelFd) : clock_(std::move(clock)), cancelFd_(cancelFd) {}

  Result<std::unique_ptr<Conn>> Dial(Network network, std::string_view address, const TLSClientConfig* tls,
                                     Clock::TimePoint deadline) override {
    // Once called off, no dial starts: a connection that needs no wait
    // (a loopback peer, UDP) would otherwise still be made.
    if (readable(cancelFd_)) {
      return Fail(fmt::format("dial {} {}: cancelled", NetworkName(network), address), ErrorCode::Cancelled);
    }
    if (network == Network::UDP) {
      if (tls != nullptr) return Fail("dial udp: TLS needs a stream", ErrorCode::InvalidInput);
      auto d = dialUDP(address, *clock_, deadline, cancelFd_);
      if (!d) return Fail(d.error());
      return std::make_unique<PlainConn>(std::move(d->fd), network, std::move(d->peer), clock_, cancelFd_);
    }
    if (tls == nullptr) {
      auto d = dialTCP(address, *clock_, deadline, cancelFd_);
      if (!d) return Fail(d.error());
      return std::make_unique<PlainConn>(std::move(d->fd), network, std::move(d->peer), clock_, cancelFd_);
    }
    const std::string serverName = detail::ServerName(address);
    if (!tls->skipVerify() && serverName.empty()) {
      // An empty expected name would turn the name check off.
      return Fail("tls: no server name to check the certificate against", ErrorCode::InvalidInput);
    }
    auto d = dialTCP(address, *clock_, deadline, cancelFd_);
    if (!d) return Fail(d.error());
    return detail::StartTLS(std::move(d->fd), std::move(d->peer), *tls, serverName, clock_, deadline, cancelFd_);
  }

 private:
  std::shared_ptr<Clock> clock_;
  int cancelFd_;
};

}  // namespace

std::shared_ptr<Dialer> NewDialer(std::shared_ptr<Clock> clock, int cancelFd) {
  return std::make_shared<SocketDialer>(std::move(clock), cancelFd);
}

}  // namespace zavel::net
