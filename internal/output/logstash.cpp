#include "internal/output/logstash.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/format.h"
#include "internal/output/document.h"
#include "internal/output/logstash_detail.h"

namespace zavel::output {

namespace detail {

namespace {

class SystemClockImpl final : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(SteadyDuration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

}  // namespace detail

namespace {

using detail::Conn;
using detail::SteadyDuration;
using detail::SteadyTime;

constexpr SteadyTime kNoDeadline = SteadyTime::max();

// now + seconds, saturating; a huge setting means no practical limit.
SteadyTime deadlineAfter(int64_t seconds) {
  const auto now = std::chrono::steady_clock::now();
  if (seconds <= 0) return now;
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;  // ~136 years
  if (seconds >= kMaxSeconds) return kNoDeadline;
  return now + std::chrono::seconds(seconds);
}

// Waits until fd is ready for events. Returns 1 when ready, 0 when the
// deadline passed, -1 on a poll error (errno set).
int waitFd(int fd, short events, SteadyTime deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return 0;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeoutMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r > 0) return 1;  // POLLERR/POLLHUP also end the wait; the next call reports them
  }
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports close(2)'s result.
  [[nodiscard]] int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// "ip:port", with brackets around an IPv6 address.
std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6]:port". A host with a colon of its own must
// be bracketed, so "127.0.0.1:5044:5044" is refused rather than guessed at.
Result<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", address, why)); };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  HostPort hp;
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  hp.host = std::string(host);
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

// A port number 0..65535 in plain decimal.
Result<std::string> checkPort(const std::string& port) {
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return Fail(fmt::format("address {}: invalid port", port));
  }
  return port;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves the address for a TCP or UDP dial; errors read "dial <net>: ...".
Result<AddrInfoPtr> resolve(std::string_view network, const std::string& address, int socktype) {
  auto hp = splitHostPort(address);
  if (!hp) return Fail(hp.error().wrap(fmt::format("dial {}", network)));
  auto port = checkPort(hp->port);
  if (!port) return Fail(port.error().wrap(fmt::format("dial {}", network)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host resolves to the loopback addresses.
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port->c_str(), &hints, &res);
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      why = "no such host";
    } else if (rc == EAI_SYSTEM) {
      why = ErrnoText(errno);
    } else {
      why = ::gai_strerror(rc);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return Fail(fmt::format("dial {}: lookup {}: {}", network, hp->host, why));
  }
  return AddrInfoPtr(res);
}

// A TCP stream or a connected UDP socket.
class PlainConn final : public Conn {
 public:
  PlainConn(Fd fd, std::string network, std::string peer)
      : fd_(std::move(fd)), network_(std::move(network)), peer_(std::move(peer)) {}

  Status SetWriteDeadline(SteadyTime deadline) override {
    if (!fd_.valid()) return Fail(closedError("set"));
    deadline_ = deadline;
    return {};
  }

  Status Write(std::string_view data) override {
    if (!fd_.valid()) return Fail(closedError("write"));
    // A stream socket may take part of the line; the rest follows until the
    // deadline. MSG_NOSIGNAL: a peer that reset the connection is an error
    // here, not a SIGPIPE for the whole agent.
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ioError(ErrnoText(errno)));
      const int r = waitFd(fd_.get(), POLLOUT, deadline_);
      if (r == 0) return Fail(ioError("i/o timeout"));
      if (r < 0) return Fail(ioError(ErrnoText(errno)));
    }
    return {};
  }

  Status Close() override {
    if (!fd_.valid()) return Fail(closedError("close"));
    if (const int err = fd_.close(); err != 0) {
      return Fail(fmt::format("close {} {}: {}", network_, peer_, ErrnoText(err)));
    }
    return {};
  }

 private:
  [[nodiscard]] std::string ioError(std::string_view why) const {
    return fmt::format("write {} {}: {}", network_, peer_, why);
  }
  [[nodiscard]] std::string closedError(std::string_view op) const {
    return fmt::format("{} {} {}: connection already closed", op, network_, peer_);
  }

  Fd fd_;
  std::string network_;
  std::string peer_;
  SteadyTime deadline_ = kNoDeadline;
};

struct DialResult {
  Fd fd;
  std::string peer;  // the address actually reached
};

// Opens a non-blocking TCP connection, trying each resolved address in
// turn, all within the one deadline.
Result<DialResult> dialTCP(const std::string& address, SteadyTime deadline) {
  auto res = resolve("tcp", address, SOCK_STREAM);
  if (!res) return Fail(res.error());
  std::string lastError;
  for (const addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    const std::string peer = sockaddrText(ai->ai_addr, ai->ai_addrlen);
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      lastError = fmt::format("dial tcp {}: socket: {}", peer, ErrnoText(errno));
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      lastError = fmt::format("dial tcp {}: connect: {}", peer, ErrnoText(errno));
      continue;
    }
    if (rc != 0) {
      const int w = waitFd(fd.get(), POLLOUT, deadline);
      if (w == 0) return Fail(fmt::format("dial tcp {}: i/o timeout", peer));
      if (w < 0) {
        lastError = fmt::format("dial tcp {}: poll: {}", peer, ErrnoText(errno));
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) {
        lastError = fmt::format("dial tcp {}: connect: {}", peer, ErrnoText(soErr));
        continue;
      }
    }
    // Every document is one write that should leave at once.
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return DialResult{std::move(fd), peer};
  }
  if (lastError.empty()) lastError = fmt::format("dial tcp {}: no address", address);
  return Fail(lastError);
}

// Associates a UDP socket with the first usable resolved address. Nothing
// is sent, so this succeeds whenever the address resolves.
Result<DialResult> dialUDP(const std::string& address) {
  auto res = resolve("udp", address, SOCK_DGRAM);
  if (!res) return Fail(res.error());
  std::string lastError;
  for (const addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    const std::string peer = sockaddrText(ai->ai_addr, ai->ai_addrlen);
    Fd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      lastError = fmt::format("dial udp {}: socket: {}", peer, ErrnoText(errno));
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      lastError = fmt::format("dial udp {}: connect: {}", peer, ErrnoText(errno));
      continue;
    }
    return DialResult{std::move(fd), peer};
  }
  if (lastError.empty()) lastError = fmt::format("dial udp {}: no address", address);
  return Fail(lastError);
}

// ---- TLS ----

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// The reason of the oldest queued OpenSSL error, or fallback; empties the
// thread's error queue.
std::string opensslReason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  } else {
    text = std::string(fallback);
  }
  ERR_clear_error();
  return text;
}

// The TLS record layer's socket I/O. OpenSSL's own socket BIO uses write(2),
// which raises SIGPIPE when the peer has reset the connection; this one
// sends with MSG_NOSIGNAL and keeps the last errno for the error text.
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

class TLSConn final : public Conn {
 public:
  TLSConn(Fd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) { bio_.fd = fd_.get(); }

  // Builds the session on the connected socket; the context's settings are
  // copied into it.
  [[nodiscard]] Status Attach(SSL_CTX* ctx) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return Fail("tls: " + opensslReason("cannot create session"));
    const BIO_METHOD* method = socketBioMethod();
    if (method == nullptr) return Fail("tls: cannot create socket BIO method");
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return Fail("tls: " + opensslReason("cannot create BIO"));
    BIO_set_data(bio, &bio_);
    SSL_set_bio(ssl_.get(), bio, bio);  // the session owns the BIO from here
    return {};
  }

  [[nodiscard]] SSL* ssl() const { return ssl_.get(); }

  // Runs the client handshake until it completes or the deadline passes.
  [[nodiscard]] Status Handshake(SteadyTime deadline) {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_.get());
      if (r == 1) return {};
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        const int w = waitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w == 0) return failed("tls: handshake timed out");
        if (w < 0) return failed(fmt::format("tls: poll: {}", ErrnoText(errno)));
        continue;
      }
      const long verify = SSL_get_verify_result(ssl_.get());
      if (err == SSL_ERROR_SSL && verify != X509_V_OK &&
          ERR_GET_REASON(ERR_peek_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        ERR_clear_error();
        return failed(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
      }
      if (err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        if (r == 0 || bio_.lastErrno == 0) return failed("tls: connection closed during handshake");
        return failed(fmt::format("read tcp {}: {}", peer_, ErrnoText(bio_.lastErrno)));
      }
      return failed("tls: " + opensslReason("handshake failed"));
    }
  }

  Status SetWriteDeadline(SteadyTime deadline) override {
    if (!fd_.valid()) return Fail(closedError("set"));
    deadline_ = deadline;
    return {};
  }

  Status Write(std::string_view data) override {
    if (!fd_.valid()) return Fail(closedError("write"));
    if (broken_) return Fail(fmt::format("write tcp {}: tls: connection failed before", peer_));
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
        const int w = waitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_);
        if (w == 0) return failed(fmt::format("write tcp {}: i/o timeout", peer_));
        if (w < 0) return failed(fmt::format("write tcp {}: {}", peer_, ErrnoText(errno)));
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && bio_.lastErrno != 0) {
        ERR_clear_error();
        return failed(fmt::format("write tcp {}: {}", peer_, ErrnoText(bio_.lastErrno)));
      }
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return failed(fmt::format("write tcp {}: connection closed by peer", peer_));
      }
      return failed(fmt::format("write tcp {}: tls: {}", peer_, opensslReason("write failed")));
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
    if (const int err = fd_.close(); err != 0) return Fail(fmt::format("close tcp {}: {}", peer_, ErrnoText(err)));
    return {};
  }

 private:
  [[nodiscard]] std::unexpected<Error> failed(std::string text) {
    broken_ = true;
    return Fail(std::move(text));
  }
  [[nodiscard]] std::string closedError(std::string_view op) const {
    return fmt::format("{} tcp {}: connection already closed", op, peer_);
  }

  Fd fd_;
  std::string peer_;
  SocketBioState bio_;  // must outlive ssl_, which points at it through its BIO
  SslPtr ssl_;
  SteadyTime deadline_ = kNoDeadline;
  bool broken_ = false;
};

// Reads a whole file; the error reads like the system's "open <path>: ...".
Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A trust store holding every parseable "CERTIFICATE" block of pem. Other
// blocks and certificates that do not parse are skipped; no certificate at
// all gives an empty store, against which every server fails verification.
Result<X509StorePtr> trustStoreFromPEM(const std::string& pem) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return Fail("tls: " + opensslReason("cannot create trust store"));
  if (pem.size() > static_cast<size_t>(INT_MAX)) return store;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("tls: " + opensslReason("cannot read CA certificate"));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;  // no further block
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // A certificate the store refuses is skipped like one that does not parse.
      if (cert && X509_STORE_add_cert(store.get(), cert.get()) != 1) ERR_clear_error();
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input is queued as an error
  return store;
}

// A key protected by a passphrase must fail to load, never prompt on the
// terminal of a daemon.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// The client certificate chain and its key, checked to belong together.
Status loadClientCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  for (const auto* path : {&certFile, &keyFile}) {
    Fd probe(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.valid()) return Fail(ErrnoError("open", *path, errno));
  }
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return Fail(
        fmt::format("tls: failed to load certificate chain from {}: {}", certFile, opensslReason("no certificate")));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL already compares the key with the certificate while loading it.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Fail("tls: private key does not match public key");
    }
    return Fail(fmt::format("tls: failed to load private key from {}: {}", keyFile, opensslReason("no key")));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// ---- the output ----

LogstashOutput::LogstashOutput(std::shared_ptr<logger::Logger> log, const config::LogstashConfig& cfg,
                               std::shared_ptr<detail::Clock> clock)
    : config_(cfg),
      log_(std::move(log)),
      clock_(std::move(clock)),
      reconnectDelay_(std::chrono::seconds(1)),
      maxReconnectDelay_(std::chrono::seconds(30)) {
  if (auto st = connect(); !st) {
    log_->Warn("Initial connection to Logstash failed: {}. Will retry automatically.", st.error().message());
  }
}

LogstashOutput::~LogstashOutput() = default;

detail::SteadyDuration LogstashOutput::reconnectDelay() {
  std::lock_guard lock(connMutex_);
  return reconnectDelay_;
}

Status LogstashOutput::connect() {
  std::lock_guard lock(connMutex_);
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
    connected_ = false;
  }

  std::string host = config_.Host;
  for (std::string_view prefix : {"http://", "https://"}) {
    if (host.starts_with(prefix)) {
      std::string stripped = host.substr(prefix.size());
      log_->Debug("Stripping protocol prefix from host: {} -> {}", host, stripped);
      host = std::move(stripped);
      break;
    }
  }
  const std::string address = fmt::format("{}:{}", host, config_.Port);

  auto conn = config_.EnableTLS ? connectTLS(address) : connectPlain(address);
  if (!conn) {
    log_->Error("Failed to connect to Logstash at {}: {}", address, conn.error().message());
    return Fail(conn.error());
  }
  if (config_.EnableTLS && !config_.CertFile.empty() && !config_.KeyFile.empty()) {
    log_->Debug("Using client certificate authentication (mutual TLS)");
  }
  conn_ = std::move(*conn);
  connected_ = true;
  lastConnectTime_ = clock_->Now();
  reconnectDelay_ = std::chrono::seconds(1);
  log_->Info("Connected to Logstash at {} over {}{}", address, config_.Protocol, config_.EnableTLS ? "+tls" : "");
  return {};
}

Result<std::unique_ptr<detail::Conn>> LogstashOutput::connectPlain(const std::string& address) {
  if (config_.Protocol == "udp") {
    auto d = dialUDP(address);
    if (!d) return Fail(d.error());
    return std::make_unique<PlainConn>(std::move(d->fd), "udp", d->peer);
  }
  auto d = dialTCP(address, config_.Timeout > 0 ? deadlineAfter(config_.Timeout) : kNoDeadline);
  if (!d) return Fail(d.error());
  return std::make_unique<PlainConn>(std::move(d->fd), "tcp", d->peer);
}

Result<std::unique_ptr<detail::Conn>> LogstashOutput::connectTLS(const std::string& address) {
  if (config_.Protocol == "udp") return Fail("TLS is not supported with UDP protocol");
  // Dialling and the handshake share one time limit.
  const SteadyTime deadline = config_.Timeout > 0 ? deadlineAfter(config_.Timeout) : kNoDeadline;

  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: " + opensslReason("cannot create context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Fail("tls: " + opensslReason("cannot set the minimum version"));
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
  SSL_CTX_set_verify(ctx.get(), config_.SkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  if (!config_.CertFile.empty() && !config_.KeyFile.empty()) {
    if (auto st = loadClientCertificate(ctx.get(), config_.CertFile, config_.KeyFile); !st) {
      log_->Error("Failed to load client certificate: {}", st.error().message());
      return Fail(st.error());
    }
  }

  if (!config_.CAFile.empty()) {
    auto pem = readWholeFile(config_.CAFile);
    if (!pem) {
      log_->Error("Failed to read CA certificate: {}", pem.error().message());
      return Fail(pem.error());
    }
    auto store = trustStoreFromPEM(*pem);
    if (!store) return Fail(store.error());
    SSL_CTX_set_cert_store(ctx.get(), store->release());  // the context owns it from here
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Fail("tls: " + opensslReason("cannot load the system's trusted authorities"));
  }

  // The server name is the host part of the address, brackets of an IPv6
  // literal removed for the comparison with the certificate.
  std::string serverName = address.substr(0, address.rfind(':'));
  if (serverName.size() >= 2 && serverName.front() == '[' && serverName.back() == ']') {
    serverName = serverName.substr(1, serverName.size() - 2);
  }
  if (!config_.SkipVerify && serverName.empty()) {
    // An empty expected name would turn the name check off.
    return Fail("tls: no server name to check the certificate against");
  }

  auto dialed = dialTCP(address, deadline);
  if (!dialed) return Fail(dialed.error());
  auto conn = std::make_unique<TLSConn>(std::move(dialed->fd), dialed->peer);
  if (auto st = conn->Attach(ctx.get()); !st) return Fail(st.error());
  SSL* ssl = conn->ssl();

  if (!config_.SkipVerify) {
    // Names are matched against DNS SANs, IP literals against IP SANs.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, serverName.c_str()) != 1) {
      return Fail("tls: " + opensslReason("cannot set the expected server name"));
    }
  }
  // SNI carries names only, never an address.
  if (!serverName.empty() && !isIPLiteral(serverName) && SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) {
    return Fail("tls: " + opensslReason("cannot set the server name"));
  }

  if (auto st = conn->Handshake(deadline); !st) return Fail(st.error());

  if (!config_.SkipVerify) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
    }
    X509Ptr peerCert(SSL_get1_peer_certificate(ssl));
    if (!peerCert) return Fail("tls: server presented no certificate");
  }
  return std::unique_ptr<detail::Conn>(std::move(conn));
}

bool LogstashOutput::isConnected() {
  std::lock_guard lock(connMutex_);
  if (!connected_ || !conn_) return false;
  log_->Debug("Connection check: connected={}, conn exists={}", FormatBool(true), FormatBool(true));
  return true;
}

Status LogstashOutput::ensureConnection() {
  if (isConnected()) return {};
  log_->Debug("Connection lost, attempting to reconnect...");

  std::optional<SteadyTime> last;
  SteadyDuration delay;
  {
    std::lock_guard lock(connMutex_);
    last = lastConnectTime_;
    delay = reconnectDelay_;
  }
  // Measured from the last successful connection: a connection that broke
  // long after it was made is retried at once.
  if (last) {
    const SteadyDuration elapsed = clock_->Now() - *last;
    if (elapsed < delay) clock_->Sleep(delay - elapsed);
  }

  if (auto st = connect(); !st) {
    SteadyDuration next;
    {
      std::lock_guard lock(connMutex_);
      reconnectDelay_ = std::min(reconnectDelay_ * 2, maxReconnectDelay_);
      next = reconnectDelay_;
    }
    log_->Debug("Reconnection failed, next attempt in {}s",
                std::chrono::duration_cast<std::chrono::seconds>(next).count());
    return st;
  }
  log_->Info("Successfully reconnected to Logstash");
  return {};
}

Status LogstashOutput::Send(const collector::Metrics& metrics) {
  if (auto st = ensureConnection(); !st) {
    return Fail(st.error().wrap("failed to establish connection to Logstash"));
  }
  std::lock_guard lock(connMutex_);
  if (!conn_) return Fail("failed to establish connection to Logstash: no connection");

  Status result;
  int logged = 0;
  WalkDocuments(metrics, [&](const DocumentView& doc) {
    buf_.clear();
    if (auto st = AppendDocument(buf_, doc); !st) {
      log_->Error("Failed to marshal metric data: {}", st.error().message());
      result = Fail(st.error());
      return false;
    }
    if (logged < 5) {
      log_->Info("DEBUG: Sending to Logstash: {}", buf_);
      log_->Info("DEBUG: Data length: {} bytes", buf_.size());
      ++logged;
    }
    if (auto st = conn_->SetWriteDeadline(deadlineAfter(config_.Timeout)); !st) {
      log_->Warn("Failed to set write deadline: {}", st.error().message());
    }
    buf_.push_back('\n');
    if (auto st = conn_->Write(buf_); !st) {
      log_->Error("Failed to send metric to Logstash: {}", st.error().message());
      // The connection stays open until the next connect replaces it.
      connected_ = false;
      result = Fail(st.error());
      return false;
    }
    return true;
  });
  return result;
}

Status LogstashOutput::Close() {
  std::lock_guard lock(connMutex_);
  connected_ = false;
  if (conn_) return conn_->Close();
  return {};
}

std::unique_ptr<LogstashOutput> NewLogstashOutput(std::shared_ptr<logger::Logger> log,
                                                  const config::LogstashConfig& cfg,
                                                  std::shared_ptr<detail::Clock> clock) {
  return std::make_unique<LogstashOutput>(std::move(log), cfg, std::move(clock));
}

std::unique_ptr<Output> NewLogstashOutput(std::shared_ptr<logger::Logger> log, const config::LogstashConfig& cfg) {
  return NewLogstashOutput(std::move(log), cfg, detail::SystemClock());
}

Result<std::unique_ptr<Output>> NewLogstashOutput(const config::Config& cfg, const Dependencies& deps) {
  const auto& ls = cfg.Output.Logstash;
  auto& log = *deps.initLog;
  log.Debug("Configuring Logstash output:");
  log.Debug("  - Host: {}", ls.Host);
  log.Debug("  - Port: {}", ls.Port);
  log.Debug("  - Protocol: {}", ls.Protocol);
  log.Debug("  - Timeout: {} seconds", ls.Timeout);
  log.Debug("  - TLS Enabled: {}", FormatBool(ls.EnableTLS));
  if (ls.EnableTLS) log.Debug("  - Client Certificate Auth: {}", ls.CertFile);
  auto lsLog = deps.newLogger("logstash-output", cfg.Log.Level, cfg.Log.ToConsole);
  if (!lsLog) {
    log.Error("Failed to create logger for Logstash output: {}", lsLog.error().message());
    return Fail(lsLog.error());
  }
  std::unique_ptr<Output> o = NewLogstashOutput(*lsLog, ls);
  log.Info("Successfully initialized Logstash output");
  return o;
}

}  // namespace zavel::output
