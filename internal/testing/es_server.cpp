/*
 * Loopback servers and helpers that let tests play an Elasticsearch node, healthy or failing.
 * EsServer runs httplib on its own thread: next records each request that reaches the handler and
 * picks the answer, which then goes out whole or through a BodyStream. Its mutex guards the
 * record, the script and the stop flag, and one condition variable wakes both tests waiting for
 * requests and answers being held back. Two raw-socket listeners produce failures httplib would
 * not: connections closed without an answer, and connects that never complete. The remaining
 * functions compress data, make a certificate and take bulk bodies apart.
 */
#include "internal/testing/es_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zavel::testing {

namespace {

// The address leaves the port at 0, so the kernel picks a free one and getsockname reads it back.
// *port is written only on success, and the caller owns the returned descriptor.
int listenLoopback(int* port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A streamed answer body: the body, then padding blanks, dripped a byte at a
// time or sent in large pieces, gzip-compressed on the way when asked.
class BodyStream {
 public:
  explicit BodyStream(const HttpReply& r) : body_(r.body), pad_(r.padBytes), drip_(r.drip), gzip_(r.gzip) {
    // 16 + 15 window bits: a gzip wrapper instead of zlib's.
    if (gzip_ && deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      // Keeps the destructor from ending a stream that was never set up.
      gzip_ = false;
    }
  }
  ~BodyStream() {
    if (gzip_) deflateEnd(&zs_);
  }
  // zlib's state points back at zs_, so a copy would not work and would release the same state
  // twice.
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  [[nodiscard]] bool dripping() const { return drip_.count() > 0; }
  [[nodiscard]] std::chrono::milliseconds drip() const { return drip_; }

  // The next piece on the wire; false once everything is out.
  bool next(std::string* out) {
    out->clear();
    if (finished_) return false;
    // sent_ counts uncompressed bytes of body and padding together. A 10-byte body with 100000
    // bytes of padding goes out as pieces of 10, 65536 and 34464.
    const size_t want = dripping() ? 1 : 64 * 1024;
    std::string piece;
    if (sent_ < body_.size()) {
      piece = body_.substr(sent_, want);
    } else if (sent_ - body_.size() < pad_) {
      piece.assign(std::min(want, pad_ - (sent_ - body_.size())), ' ');
    }
    sent_ += piece.size();
    const bool last = sent_ >= body_.size() + pad_;
    if (!gzip_) {
      *out = std::move(piece);
      finished_ = last;
      // False here only when body and padding are both empty. The gzip path returns true even
      // then, since its header and trailer must still go out.
      return !out->empty() || !last;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(piece.data());
    zs_.avail_in = static_cast<uInt>(piece.size());
    // A sync flush pushes each dripped byte onto the wire instead of leaving it in deflate's
    // buffer. Without a flush deflate may hold input back, so *out can be empty although more
    // follows.
    const int flush = last ? Z_FINISH : (dripping() ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    char buf[16384];
    int rc = Z_OK;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof(buf);
      rc = deflate(&zs_, flush);
      out->append(buf, sizeof(buf) - zs_.avail_out);
    } while (zs_.avail_out == 0 || (last && rc != Z_STREAM_END && rc != Z_STREAM_ERROR));
    finished_ = last;
    return true;
  }

 private:
  std::string body_;
  size_t pad_;
  std::chrono::milliseconds drip_;
  bool gzip_;
  z_stream zs_{};
  size_t sent_ = 0;
  bool finished_ = false;
};

// Reads one whole HTTP/1.1 request off the front of buf (headers, then a
// Content-Length body); its size, or 0 while it is incomplete.
size_t wholeRequest(const std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t length = 0;
  std::string head = buf.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading line break ties the match to the start of a header line; the pattern is 17
  // characters long, so the number follows it. Without the header the length stays 0.
  if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  // With the blank line found at 60 and a length of 10, the request takes 60 + 4 + 10 = 74 bytes.
  // Anything beyond belongs to the next request.
  const size_t total = end + 4 + length;
  return buf.size() >= total ? total : 0;
}

}  // namespace

// The handler stores names in lower case, so any other spelling finds nothing. A missing header
// and an empty one look the same.
std::string HttpRequest::Header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// Used for GET / by default and also as the answer DroppingListener sends.
HttpReply EsServer::InfoReply() {
  HttpReply r;
  r.body =
      R"({"name":"node-1","cluster_name":"test-cluster","version":{"number":"8.11.1"},"tagline":"You Know, for Search"})";
  return r;
}

// The items list stays empty however many documents were sent; "errors":false alone reports
// success.
HttpReply EsServer::BulkAccepted() {
  HttpReply r;
  r.body = R"({"took":1,"errors":false,"items":[]})";
  return r;
}

EsServer::EsServer() : EsServer(Options{}) {}

EsServer::EsServer(Options opts) : opts_(std::move(opts)) {
  if (!opts_.certFile.empty() && !opts_.keyFile.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(opts_.certFile.c_str(), opts_.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Leaves no thread running and port_ unset, for instance when the certificate cannot be loaded.
  if (!server_->is_valid()) return;
  // Idle kept-alive connections must not hold up Stop for long.
  server_->set_keep_alive_timeout(1);
  // Headers and body go out in separate writes: without this, Nagle and
  // delayed acknowledgements add 40 ms to every answer.
  server_->set_tcp_nodelay(true);

  // Runs on httplib's worker threads, possibly several at once, so it reaches shared state only
  // through next, wait or the lock.
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    HttpRequest req;
    req.method = in.method;
    req.target = in.target;
    req.path = in.path;
    req.body = in.body;
    req.remotePort = in.remote_port;
    for (const auto& [name, value] : in.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      req.headers[lower] = value;
    }
    // The request is recorded before the delay, so a test can see it while its answer is still
    // held back.
    const HttpReply reply = next(req);
    if (reply.delay.count() > 0) wait(reply.delay);
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    if (reply.drip.count() > 0 || reply.padBytes > 0) {
      if (reply.gzip) out.set_header("Content-Encoding", "gzip");
      // Shared because the provider runs after this handler has returned, and std::function needs
      // a copyable capture.
      auto stream = std::make_shared<BodyStream>(reply);
      out.set_chunked_content_provider(reply.contentType, [this, stream](size_t, httplib::DataSink& sink) {
        std::string piece;
        while (true) {
          if (stream->dripping()) {
            // wait returns early on Stop, hence the check afterwards; returning false breaks the
            // answer off.
            wait(stream->drip());
            std::lock_guard lock(mu_);
            if (stopping_) return false;
          }
          if (!stream->next(&piece)) break;
          // Empty pieces are skipped because a zero-length chunk would end the chunked body.
          if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
          if (stream->dripping()) return true;  // one byte per call
        }
        sink.done();
        return true;
      });
    } else if (reply.gzip) {
      out.set_header("Content-Encoding", "gzip");
      out.set_content(Gzip(reply.body), reply.contentType.c_str());
    } else {
      out.set_content(reply.body, reply.contentType.c_str());
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);

  // Both ways of binding come down to a port number or -1. Binding precedes the thread, so the
  // port is known once the constructor returns.
  const int port = opts_.port > 0 ? (server_->bind_to_port("127.0.0.1", opts_.port) ? opts_.port : -1)
                                  : server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  port_ = port;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

EsServer::~EsServer() { Stop(); }

std::string EsServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", opts_.certFile.empty() ? "http" : "https", port_);
}

// Adds behind replies still waiting; each is used once, in order.
void EsServer::Script(std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

// The flag is set and the waiters woken first, so held answers end at once instead of delaying the
// join. A second call, as from the destructor, does no harm.
void EsServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<HttpRequest> EsServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// Returns what has arrived when the limit runs out, so the caller must check the size.
std::vector<HttpRequest> EsServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  return requests_;
}

HttpReply EsServer::next(const HttpRequest& req) {
  HttpReply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Checked before the script, so a refused request is recorded but uses up no scripted reply.
    if (!opts_.requiredAuthorization.empty() && req.Header("authorization") != opts_.requiredAuthorization) {
      reply.status = 401;
      reply.body =
          R"({"error":{"type":"security_exception","reason":"missing authentication credentials"},"status":401})";
    } else if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    } else {
      reply = req.method == "GET" && req.target == "/" ? InfoReply() : BulkAccepted();
    }
  }
  // Wakes all, since held answers wait on the same condition variable and a single wake-up could
  // go to one of them.
  cv_.notify_all();
  return reply;
}

void EsServer::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

DroppingListener::DroppingListener(size_t answered) : answered_(answered) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  int port = 0;
  fd_ = listenLoopback(&port);
  if (fd_ < 0) return;
  port_ = port;
  thread_ = std::thread([this] { run(); });
}

// The byte wakes a poll that has no timeout. The join must come before the closes, because run
// still uses these descriptors.
DroppingListener::~DroppingListener() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void DroppingListener::run() {
  struct Conn {
    int fd;
    std::string in;
  };
  std::vector<Conn> conns;
  // Counted across all connections: with a limit of 2, the third request is read whole and its
  // connection closed without an answer, whichever connection it came on.
  size_t answered = 0;
  const HttpReply info = EsServer::InfoReply();
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", info.body.size(), info.body);
  for (;;) {
    // Slots 0 and 1 are fixed, so connections start at index 2. The list is rebuilt each round,
    // and a connection accepted now is first polled in the next.
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ++accepted_;
        conns.push_back({conn, {}});
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Looked up by descriptor because erasing an earlier connection shifts the positions in
      // conns.
      auto it = std::find_if(conns.begin(), conns.end(), [&](const Conn& c) { return c.fd == fds[i].fd; });
      char buf[65536];
      const ssize_t n = ::recv(it->fd, buf, sizeof(buf), MSG_DONTWAIT);
      bool keep = n > 0;
      if (n > 0) it->in.append(buf, static_cast<size_t>(n));
      // One read may carry several requests, or only part of one, which stays in the buffer.
      while (keep) {
        const size_t whole = wholeRequest(it->in);
        if (whole == 0) break;
        it->in.erase(0, whole);
        ++requests_;
        if (answered < answered_) {
          ++answered;
          // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE that would
          // kill the test. A short send also drops the connection.
          keep = ::send(it->fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
        } else {
          keep = false;
        }
      }
      if (!keep) {
        ::close(it->fd);
        conns.erase(it);
      }
    }
  }
  for (const auto& c : conns) ::close(c.fd);
}

BacklogFullListener::BacklogFullListener() {
  int port = 0;
  // A queue of one, taken by a connection of our own: the kernel drops
  // every further SYN, and the client waits for an answer that never comes.
  fd_ = listenLoopback(&port, 0);
  if (fd_ < 0) return;
  port_ = port;
  // The kernel completes this handshake without an accept, so the filler holds its place in the
  // queue for as long as it stays open.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(filler_);
    filler_ = -1;
  }
}

BacklogFullListener::~BacklogFullListener() {
  for (int fd : {filler_, fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// The port is free again on return, so connecting to it is refused unless something else binds it
// meanwhile.
int UnusedPort() {
  int port = 0;
  const int fd = listenLoopback(&port);
  if (fd < 0) return -1;
  ::close(fd);
  return port;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 16 + 15 window bits: a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Sized so that a single deflate call can finish.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // An empty result means failure: even empty input compresses to a header and trailer.
  return rc == Z_STREAM_END ? out : std::string();
}

// Both paths are set before the command runs, so they are filled in on failure too. The
// certificate is its own issuer, so a client has to trust that very file.
bool MakeSelfSignedCert(const std::string& dir, std::string* certFile, std::string* keyFile) {
  *certFile = dir + "/server.crt";
  *keyFile = dir + "/server.key";
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '{}' -out '{}' >/dev/null 2>&1",
      *keyFile, *certFile);
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::pair<std::string, std::string>> BulkPairs(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(body);
  std::string action;
  std::string doc;
  // Lines are taken in twos, action then document; a last action without a document is dropped.
  while (std::getline(in, action) && std::getline(in, doc)) {
    const std::string key = R"("_index" : ")";
    // Matched with the blanks around the colon. In {"index" : {"_index" : "zm"}} the key starts at
    // 12 and is 12 long, so the name runs from 24 to the quote at 26.
    const size_t at = action.find(key) + key.size();
    out.emplace_back(action.substr(at, action.find('"', at) - at), doc);
  }
  return out;
}

std::vector<std::string> BulkDocuments(const std::string& body) {
  std::vector<std::string> out;
  for (auto& [index, doc] : BulkPairs(body)) out.push_back(std::move(doc));
  return out;
}

// Requests hands out a copy, so moving from it leaves the server's record whole. The path excludes
// the query, so bulk requests with parameters match too.
std::vector<HttpRequest> BulkRequests(EsServer& es) {
  std::vector<HttpRequest> out;
  for (auto& r : es.Requests()) {
    if (r.path == "/_bulk") out.push_back(std::move(r));
  }
  return out;
}

// Counts attempts, including those answered with an error.
size_t BulkCount(EsServer& es) {
  size_t n = 0;
  for (const auto& r : es.Requests()) n += r.path == "/_bulk" ? 1 : 0;
  return n;
}

HttpReply Reply(int status, std::string body, std::chrono::milliseconds delay) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

}  // namespace zavel::testing
