/*
 * Runs a loopback peer whose threads record what clients send while the test thread waits for it.
 * Start opens the socket and a wake pipe and launches one acceptor thread, which reads datagrams
 * itself or gives each stream connection a reader thread running serve. Readers pass bytes through
 * addData into the shared list of lines. The records, flags and connection map are guarded by one
 * mutex, and one condition variable announces their changes. Stop and Disconnect only wake the
 * readers; each reader closes its own socket and hands back its thread handle to be joined.
 */
#include "internal/testing/line_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zavel::testing {

namespace {

SSL_CTX* asCtx(void* p) { return static_cast<SSL_CTX*>(p); }

// The server's own writes (TLS handshake records, alerts) must not raise
// SIGPIPE: the tests check that the client never does.
void blockSigpipeInThisThread() {
  // Only the calling thread's mask changes, so the client's threads keep theirs. A write to a
  // closed peer then fails with EPIPE here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME* name = X509_get_subject_name(cert);
  // "?" stands for a certificate without a common name, which keeps it apart from the "" that
  // serve records when no certificate was shown.
  if (name == nullptr || X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf) < 0) return "?";
  return buf;
}

}  // namespace

LineServer::LineServer(Transport transport, TLSServerOptions tls) : transport_(transport), tlsOptions_(std::move(tls)) {
  if (transport_ == Transport::TLS) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    ctx_ = ctx;
    // A client that ends the stream without close_notify ends the connection
    // as well, so that Disconnect can still say close_notify on its side.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (tlsOptions_.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Zero is a real setting and turns tickets off; only a negative value leaves the library's
    // default.
    if (tlsOptions_.sessionTickets >= 0) SSL_CTX_set_num_tickets(ctx, static_cast<size_t>(tlsOptions_.sessionTickets));
    if (SSL_CTX_use_certificate_chain_file(ctx, tlsOptions_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tlsOptions_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the server certificate " + tlsOptions_.certFile);
    }
    if (!tlsOptions_.clientCAFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, tlsOptions_.clientCAFile.c_str(), nullptr) != 1) {
        throw std::runtime_error("cannot load the client CA " + tlsOptions_.clientCAFile);
      }
      // These names go out in the certificate request, so a client can pick a matching
      // certificate. The context takes ownership of the list, so it is not freed here.
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tlsOptions_.clientCAFile.c_str());
      if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
      // Without requireClientCert a client may show no certificate, but one that shows a
      // certificate failing verification is still refused.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (tlsOptions_.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                         nullptr);
    }
  }
  Start();
}

LineServer::~LineServer() {
  Stop();
  if (ctx_ != nullptr) SSL_CTX_free(asCtx(ctx_));
}

// Does nothing while already listening. On the first run port_ is 0 and the kernel picks a port;
// getsockname stores it, so a Start after Stop binds the same number and clients can reconnect.
void LineServer::Start() {
  if (listenFd_ >= 0) return;
  const bool udp = transport_ == Transport::UDP;
  listenFd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit this size from the listener, so it is set before listen. The
  // constructor has already called Start, so a size set afterwards applies from the next Stop and
  // Start.
  if (rcvbuf_ > 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port_);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port_));
  }
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (!udp && ::listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  {
    // Cleared before the acceptor exists; left true from an earlier Stop, it would make readers
    // ignore PauseReading.
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  acceptor_ = std::thread([this, udp] {
    blockSigpipeInThisThread();
    if (udp) {
      udpLoop();
    } else {
      acceptLoop();
    }
  });
}

// The order matters: the flag frees paused readers, the pipe ends the acceptor, and only then are
// the connections walked. Recorded lines and counters survive for the next run.
void LineServer::Stop() {
  if (listenFd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  (void)!::write(wake_[1], "x", 1);
  // Once the acceptor is gone nothing can add to conns_, so the wait for an empty map below covers
  // every connection.
  acceptor_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(wake_[0]);
  ::close(wake_[1]);

  std::unique_lock lock(mu_);
  // A zero linger makes the close a reset; SHUT_RD wakes the blocked reader,
  // which then closes its socket.
  const linger reset{1, 0};
  for (auto& [fd, _] : conns_) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RD);
  }
  cv_.wait(lock, [&] { return conns_.empty(); });
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
}

// The acceptor keeps running, so clients can reconnect straight away. A reader held by
// PauseReading closes its connection only once reading resumes, and this call waits until then.
void LineServer::Disconnect() {
  std::unique_lock lock(mu_);
  disconnecting_ = true;
  // SHUT_RD wakes the reader, which then ends the connection itself.
  for (auto& [fd, _] : conns_) ::shutdown(fd, SHUT_RD);
  cv_.wait(lock, [&] { return conns_.empty(); });
  disconnecting_ = false;
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
}

void LineServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is looked at first, so a stop wins over a connection that is already pending.
    // The byte is never read, since Stop closes the pipe.
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the thread is stored: a reader that ends at once needs this mutex to find its own
    // entry in conns_.
    std::lock_guard lock(mu_);
    conns_[fd] = std::thread([this, fd] {
      blockSigpipeInThisThread();
      serve(fd);
    });
  }
}

void LineServer::udpLoop() {
  // 131072 bytes, more than the 65507 a UDP datagram over IPv4 can carry, so none is cut short.
  // This loop does not consult paused_.
  std::vector<char> buf(1 << 17);
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const ssize_t n = ::recv(listenFd_, buf.data(), buf.size(), 0);
    if (n < 0) continue;
    std::lock_guard lock(mu_);
    lines_.emplace_back(buf.data(), static_cast<size_t>(n));
    cv_.notify_all();
  }
}

void LineServer::waitWhilePaused() {
  std::unique_lock lock(mu_);
  // Without the stopping_ test, Stop would wait forever for a reader that is still paused.
  cv_.wait(lock, [&] { return !paused_ || stopping_; });
}

// Keeps the unfinished tail in pending between reads. With pending "ab" and data "c\nde\nf" it
// records "abc" and "de" and leaves "f". A tail still without a line feed when the connection ends
// is not recorded.
void LineServer::addData(std::string& pending, const char* data, size_t n) {
  pending.append(data, n);
  size_t start = 0;
  size_t pos;
  std::lock_guard lock(mu_);
  while ((pos = pending.find('\n', start)) != std::string::npos) {
    lines_.emplace_back(pending, start, pos - start);
    start = pos + 1;
  }
  pending.erase(0, start);
  cv_.notify_all();
}

// Body of a reader thread, which owns fd. The TLS handshake runs here, not in the acceptor, so a
// slow client does not hold up others. A failed handshake skips the read loop but still goes
// through the cleanup at the end.
void LineServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (transport_ == Transport::TLS) {
    ssl = SSL_new(asCtx(ctx_));
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      ok = false;
      std::lock_guard lock(mu_);
      ++handshakeFailures_;
      cv_.notify_all();
    } else {
      // This call returns a reference of its own, hence the X509_free below.
      X509* peer = SSL_get1_peer_certificate(ssl);
      std::lock_guard lock(mu_);
      clientNames_.push_back(peer != nullptr ? commonName(peer) : "");
      if (peer != nullptr) X509_free(peer);
      ++accepted_;
      cv_.notify_all();
    }
    ERR_clear_error();
  } else {
    std::lock_guard lock(mu_);
    ++accepted_;
    cv_.notify_all();
  }

  std::string pending;
  std::vector<char> buf(1 << 16);
  while (ok) {
    waitWhilePaused();
    ssize_t n;
    if (ssl != nullptr) {
      n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      ERR_clear_error();
    } else {
      n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
    }
    // Zero is the end of the stream, a negative value an error; both end the connection.
    if (n <= 0) break;
    addData(pending, buf.data(), static_cast<size_t>(n));
  }
  // Held through close and erase, so Stop and Disconnect never act on a descriptor number that has
  // been closed and perhaps reused.
  std::lock_guard lock(mu_);
  if (ssl != nullptr) {
    if (ok && disconnecting_) (void)SSL_shutdown(ssl);  // close_notify
    ERR_clear_error();
    SSL_free(ssl);
  }
  ::close(fd);
  auto it = conns_.find(fd);
  if (it != conns_.end()) {
    // A thread cannot join itself, and destroying a joinable std::thread terminates the program,
    // so the handle is parked for Stop or Disconnect to join.
    finished_.push_back(std::move(it->second));
    conns_.erase(it);
  }
  cv_.notify_all();
}

void LineServer::PauseReading(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  cv_.notify_all();
}

std::vector<std::string> LineServer::WaitForLines(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  return lines_;
}

std::vector<std::string> LineServer::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void LineServer::Clear() {
  std::lock_guard lock(mu_);
  // Counters and client names stay, so WaitForLines counts from here while WaitForAccepted still
  // counts from construction.
  lines_.clear();
}

size_t LineServer::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

size_t LineServer::WaitForAccepted(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The count is cumulative: to see a reconnect after one accepted connection, wait for 2.
  cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
  return accepted_;
}

size_t LineServer::HandshakeFailures() {
  std::lock_guard lock(mu_);
  return handshakeFailures_;
}

size_t LineServer::WaitForHandshakeFailures(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return handshakeFailures_ >= n; });
  return handshakeFailures_;
}

std::vector<std::string> LineServer::ClientNames() {
  std::lock_guard lock(mu_);
  return clientNames_;
}

}  // namespace zavel::testing
