// The TLS connection: the record layer's socket, the handshake with its
// checks of the server, and the writes of a dialled connection.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "internal/common/io.h"
#include "internal/net/tls.h"
#include "internal/net/tls_detail.h"

namespace zavel::net {

namespace {

using detail::OpensslFailure;
using detail::OpensslReason;
using detail::X509Ptr;

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// A server whose certificate does not pass: not trusted.
std::unexpected<Error> verifyFailure(long verify) {
  return Fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)),
              ErrorCode::Permission);
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// ---- the record layer's socket ----

// OpenSSL's own socket BIO uses write(2), which raises SIGPIPE when the peer
// has reset the connection; this one sends with MSG_NOSIGNAL and keeps the
// last errno for the error text.
struct SocketBioState {
  int fd = -1;
  int lastErrno = 0;
};

int socketBioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<SocketBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int socketBioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<SocketBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(st->fd, data, static_cast<size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long socketBioCtrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int socketBioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int socketBioDestroy(BIO* /*b*/) { return 1; }  // the state belongs to the connection

struct BioMethodDeleter {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

const BIO_METHOD* socketBioMethod() {
  static const std::unique_ptr<BIO_METHOD, BioMethodDeleter> method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zavel socket");
    if (m != nullptr && (BIO_meth_set_write(m, socketBioWrite) != 1 || BIO_meth_set_read(m, socketBioRead) != 1 ||
                         BIO_meth_set_ctrl(m, socketBioCtrl) != 1 || BIO_meth_set_create(m, socketBioCreate) != 1 ||
                         BIO_meth_set_destroy(m, socketBioDestroy) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return std::unique_ptr<BIO_METHOD, BioMethodDeleter>(m);
  }();
  return method.get();
}

// ---- the connection ----

class TLSConn final : public Conn {
 public:
  TLSConn(Fd fd, std::string peer, std::shared_ptr<Clock> clock, int cancelFd)
      : fd_(std::move(fd)), peer_(std::move(peer)), clock_(std::move(clock)), cancelFd_(cancelFd) {
    bio_.fd = fd_.get();
  }

  // Builds the session on the connected socket; the context's settings are
  // copied into it.
  [[nodiscard]] Status Attach(SSL_CTX* ctx) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return OpensslFailure("cannot create session");
    SSL_set_msg_callback(ssl_.get(), noteMessage);
    SSL_set_msg_callback_arg(ssl_.get(), this);
    const BIO_METHOD* method = socketBioMethod();
    if (method == nullptr) return Fail("tls: cannot create socket BIO method");
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return OpensslFailure("cannot create BIO");
    BIO_set_data(bio, &bio_);
    SSL_set_bio(ssl_.get(), bio, bio);  // the session owns the BIO from here
    return {};
  }

  [[nodiscard]] SSL* ssl() const { return ssl_.get(); }
  [[nodiscard]] const Clock& clock() const { return *clock_; }

  // Runs the client handshake until it completes or the deadline passes.
  [[nodiscard]] Status Handshake(Clock::TimePoint deadline) {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_.get());
      if (r == 1) return {};
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(err, deadline); !st) {
          if (st.error().Is(ErrorCode::TimedOut)) return failed(Error("tls: handshake timed out", ErrorCode::TimedOut));
          if (st.error().Is(ErrorCode::Cancelled)) return failed(cancelledDial());
          return failed(st.error().wrap("tls: poll"));
        }
        continue;
      }
      const long verify = SSL_get_verify_result(ssl_.get());
      if (err == SSL_ERROR_SSL && verify != X509_V_OK &&
          ERR_GET_REASON(ERR_peek_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        ERR_clear_error();
        return failed(verifyFailure(verify).error());
      }
      if (err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        if (r == 0 || bio_.lastErrno == 0) {
          return failed(Error("tls: connection closed during handshake", ErrorCode::Refused));
        }
        return failed(errnoError(fmt::format("read tcp {}", peer_), bio_.lastErrno));
      }
      // Alerts, protocol versions no side shares, a certificate the server refused...
      return failed(Error("tls: " + OpensslReason("handshake failed"), ErrorCode::Refused));
    }
  }

  // With TLS 1.3 the client's side of the handshake ends before the server
  // has seen the client's certificate (or its absence): a server that
  // refuses the client says so with an alert after SSL_connect succeeded.
  // When the server asked for a certificate, this waits for its verdict:
  // a session ticket, which a server sends only to a client it accepted,
  // or an alert. A server that sends no tickets is given until until;
  // CheckPeer catches a later alert.
  [[nodiscard]] Status AwaitAcceptance(Clock::TimePoint until) {
    if (SSL_version(ssl_.get()) < TLS1_3_VERSION || !certificateRequested_) return {};
    return takeIncoming("", until);
  }

  Status CheckPeer() override {
    if (!fd_.valid()) return Fail(closedError("write"));
    if (broken_) return Fail(fmt::format("write tcp {}: tls: connection failed before", peer_), ErrorCode::Closed);
    return takeIncoming(fmt::format("write tcp {}: ", peer_), std::nullopt);
  }

  Status SetWriteDeadline(Clock::TimePoint deadline) override {
    if (!fd_.valid()) return Fail(closedError("set"));
    deadline_ = deadline;
    return {};
  }

  Status Write(std::string_view data) override {
    if (!fd_.valid()) return Fail(closedError("write"));
    if (broken_) return Fail(fmt::format("write tcp {}: tls: connection failed before", peer_), ErrorCode::Closed);
    // Without partial-write mode SSL_write_ex reports success only when all
    // of data is out; after WANT_READ/WANT_WRITE it is called again with the
    // same buffer, as OpenSSL requires.
    for (;;) {
      ERR_clear_error();
      bio_.lastErrno = 0;
      size_t written = 0;
      const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
      if (r == 1) return {};
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(err, deadline_); !st) return failed(st.error().wrap(fmt::format("write tcp {}", peer_)));
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && bio_.lastErrno != 0) {
        ERR_clear_error();
        return failed(errnoError(fmt::format("write tcp {}", peer_), bio_.lastErrno));
      }
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return failed(Error(fmt::format("write tcp {}: connection closed by peer", peer_), ErrorCode::Refused));
      }
      return failed(Error(fmt::format("write tcp {}: tls: {}", peer_, OpensslReason("write failed"))));
    }
  }

  Status Close() override {
    if (!fd_.valid()) return Fail(closedError("close"));
    // close_notify goes out only on a healthy session: after a fatal error
    // or a half-written record OpenSSL must not be asked for more.
    if (!broken_ && ssl_ && SSL_is_init_finished(ssl_.get())) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    ssl_.reset();
    if (const int err = fd_.close(); err != 0) return Fail(errnoError(fmt::format("close tcp {}", peer_), err));
    return {};
  }

 private:
  // Handshake messages from the server that tell whether it accepted us.
  static void noteMessage(int writeP, int /*version*/, int contentType, const void* buf, size_t len, SSL* /*ssl*/,
                          void* arg) {
    if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
    auto* self = static_cast<TLSConn*>(arg);
    const auto type = static_cast<const unsigned char*>(buf)[0];
    if (type == SSL3_MT_CERTIFICATE_REQUEST) self->certificateRequested_ = true;
    if (type == SSL3_MT_NEWSESSION_TICKET) self->ticketSeen_ = true;
  }

  // Reads what the server sent, dropping application data (this peer
  // never sends any) and letting OpenSSL process its own records. Without
  // waitUntil it stops when nothing more is there; with it, it waits until
  // a session ticket came or waitUntil passed. Fails on an alert, the end
  // of the stream or a socket error; errors begin with prefix ("" for the
  // handshake's own "tls: ...").
  [[nodiscard]] Status takeIncoming(const std::string& prefix, std::optional<Clock::TimePoint> waitUntil) {
    char buf[4096];
    // Bounded: a peer that floods us is not read without end.
    for (int i = 0; i < 64; ++i) {
      if (waitUntil && ticketSeen_) return {};
      ERR_clear_error();
      bio_.lastErrno = 0;
      size_t got = 0;
      const int r = SSL_read_ex(ssl_.get(), buf, sizeof buf, &got);
      if (r == 1) continue;
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ) {
        if (!waitUntil || ticketSeen_) return {};
        if (auto st = WaitReady(fd_.get(), POLLIN, *clock_, *waitUntil, cancelFd_); !st) {
          if (st.error().Is(ErrorCode::TimedOut)) return {};  // no verdict: taken as accepted
          // Only the dial waits for a verdict.
          if (st.error().Is(ErrorCode::Cancelled)) return failed(cancelledDial());
          return failed(st.error().wrap(prefix + "tls: poll"));
        }
        continue;
      }
      // A key update to answer goes out with the next write.
      if (err == SSL_ERROR_WANT_WRITE) return {};
      const bool eof = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && bio_.lastErrno == 0) ||
                       (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
      if (eof) {
        ERR_clear_error();
        return failed(
            Error(prefix.empty() ? "tls: connection closed after handshake" : prefix + "connection closed by peer",
                  ErrorCode::Refused));
      }
      if (err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        if (prefix.empty()) return failed(errnoError(fmt::format("read tcp {}", peer_), bio_.lastErrno));
        return failed(errnoError(fmt::format("write tcp {}", peer_), bio_.lastErrno));
      }
      // An alert: the server refused us ("tlsv13 alert certificate required").
      return failed(Error(prefix + "tls: " + OpensslReason("connection refused by peer"), ErrorCode::Refused));
    }
    return {};
  }

  [[nodiscard]] Status wait(int sslError, Clock::TimePoint deadline) const {
    return WaitReady(fd_.get(), sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, *clock_, deadline, cancelFd_);
  }
  [[nodiscard]] Error cancelledDial() const {
    return Error(fmt::format("dial tcp {}: cancelled", peer_), ErrorCode::Cancelled);
  }
  [[nodiscard]] static Error errnoError(std::string_view what, int err) {
    return Error(fmt::format("{}: {}", what, ErrnoText(err)), CodeForErrno(err), err);
  }
  [[nodiscard]] std::unexpected<Error> failed(Error e) {
    broken_ = true;
    return Fail(std::move(e));
  }
  [[nodiscard]] Error closedError(std::string_view op) const {
    return Error(fmt::format("{} tcp {}: connection already closed", op, peer_), ErrorCode::Closed);
  }

  Fd fd_;
  std::string peer_;
  std::shared_ptr<Clock> clock_;
  int cancelFd_;
  SocketBioState bio_;  // must outlive ssl_, which points at it through its BIO
  SslPtr ssl_;
  Clock::TimePoint deadline_ = kNoDeadline;
  bool broken_ = false;
  bool certificateRequested_ = false;
  bool ticketSeen_ = false;
};

// How long a server that asked for a client certificate may take to say
// whether it accepts it, when it sends no session ticket: a round trip on
// a slow link with room to spare.
constexpr Clock::Duration kAcceptanceWait = std::chrono::seconds(1);

}  // namespace

// ---- the dialer's side ----

namespace detail {

std::string ServerName(std::string_view address) {
  std::string_view name = address.substr(0, address.rfind(':'));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return std::string(name);
}

Result<std::unique_ptr<Conn>> StartTLS(Fd fd, std::string peer, const TLSClientConfig& config,
                                       const std::string& serverName, std::shared_ptr<Clock> clock,
                                       Clock::TimePoint deadline, int cancelFd) {
  auto conn = std::make_unique<TLSConn>(std::move(fd), std::move(peer), std::move(clock), cancelFd);
  if (auto st = conn->Attach(config.context()); !st) return Fail(st.error());
  SSL* ssl = conn->ssl();

  if (!config.skipVerify()) {
    // Names are matched against DNS SANs, IP literals against IP SANs; a
    // subject's common name never stands in for a missing SAN.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, serverName.c_str()) != 1) return OpensslFailure("cannot set the expected server name");
  }
  // SNI carries names only, never an address.
  if (!serverName.empty() && !isIPLiteral(serverName) && SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) {
    return OpensslFailure("cannot set the server name");
  }

  if (auto st = conn->Handshake(deadline); !st) return Fail(st.error());

  if (!config.skipVerify()) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return verifyFailure(verify);
    X509Ptr peerCert(SSL_get1_peer_certificate(ssl));
    if (!peerCert) return Fail("tls: server presented no certificate", ErrorCode::Permission);
  }
  // Within the dial's deadline.
  const Clock::TimePoint now = conn->clock().Now();
  const Clock::TimePoint until = deadline > now && deadline - now > kAcceptanceWait ? now + kAcceptanceWait : deadline;
  if (auto st = conn->AwaitAcceptance(until); !st) return Fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace detail

}  // namespace zavel::net
