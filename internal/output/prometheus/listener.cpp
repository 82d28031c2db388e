#include "internal/output/prometheus/listener.h"

#include <crypt.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/common/fd.h"

namespace zavel::output::prometheus {

struct Listener::State {
  std::string path;
  std::unordered_map<std::string, std::string> users;  // name to bcrypt hash
  Handler handler;

  // Passwords already checked, as digests of user and password: bcrypt is
  // slow on purpose, and a scraper sends the same pair every few seconds.
  std::mutex authMu;
  std::unordered_set<std::string> verified;
};

namespace {

constexpr size_t kMaxVerified = 64;
constexpr char kRealm[] = "zavel-monitor";

MHD_Result queueText(MHD_Connection* c, unsigned status, std::string_view text, const char* allow = nullptr) {
  auto* body = new std::string(text);
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
  if (r == nullptr) {
    delete body;
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result res = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return res;
}

std::string digest(std::string_view user, std::string_view password) {
  std::string in(user);
  in += '\0';
  in += password;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  OPENSSL_cleanse(in.data(), in.size());
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

bool authorized(Listener::State& s, MHD_Connection* c) {
  if (s.users.empty()) return true;
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(c, &password);
  if (user == nullptr) {
    if (password != nullptr) MHD_free(password);
    return false;
  }
  const std::string name(user);
  const std::string pass = password != nullptr ? std::string(password) : std::string();
  MHD_free(user);
  if (password != nullptr) MHD_free(password);

  const std::string key = digest(name, pass);
  std::lock_guard lock(s.authMu);
  if (s.verified.contains(key)) return true;
  auto it = s.users.find(name);
  // An unknown user costs what a known one does, so that timing does not
  // tell which names exist.
  const std::string& hash = it != s.users.end() ? it->second : s.users.begin()->second;
  const bool ok = CheckBcrypt(pass, hash) && it != s.users.end();
  if (ok) {
    if (s.verified.size() >= kMaxVerified) s.verified.clear();
    s.verified.insert(key);
  }
  return ok;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                     const char* /*upload*/, size_t* uploadSize, void** ctx) {
  auto& s = *static_cast<Listener::State*>(cls);
  // Answered at the first call, before any body is read: a request with a
  // body is never one this endpoint serves.
  (void)ctx;
  (void)uploadSize;
  if (url == nullptr || s.path != url) return queueText(c, MHD_HTTP_NOT_FOUND, "404 page not found\n");
  const std::string_view m(method);
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
    return queueText(c, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n", "GET, HEAD");
  }
  if (!authorized(s, c)) {
    auto* body = new std::string("401 unauthorized\n");
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
    if (r == nullptr) {
      delete body;
      return MHD_NO;
    }
    const MHD_Result res = MHD_queue_basic_auth_fail_response(c, kRealm, r);
    MHD_destroy_response(r);
    return res;
  }
  const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  auto* answer = new Answer(s.handler(accept != nullptr ? accept : ""));
  const char* encodings = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  // A large answer goes compressed when the scraper takes it (Prometheus
  // does): a tenth of the bytes on the wire.
  const bool gzipped = encodings != nullptr && std::string_view(encodings).find("gzip") != std::string_view::npos &&
                       answer->body.size() >= kMinGzipBytes && Gzip(answer->body);
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      answer->body.size(), answer->body.data(), [](void* p) { delete static_cast<Answer*>(p); }, answer);
  if (r == nullptr) {
    delete answer;
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, answer->contentType.c_str());
  if (gzipped) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  const MHD_Result res = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return res;
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitListen(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail("address " + listen + ": missing port", ErrorCode::InvalidInput);
  HostPort hp{listen.substr(0, colon), listen.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  return hp;
}

// The listening socket, made here so that a failure says why (the
// server library only says that it could not start).
Result<Fd> bindListen(const std::string& listen) {
  auto hp = splitListen(listen);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
      rc != 0) {
    return Fail("listen " + listen + ": " + ::gai_strerror(rc), ErrorCode::InvalidInput);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // With no host, the IPv6 wildcard takes IPv4 too where the host allows it.
  const addrinfo* pick = res;
  if (hp->host.empty()) {
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  Fd fd(::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail("listen " + listen + ": socket: " + std::strerror(errno));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && hp->host.empty()) {
    const int zero = 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) {
    return Fail("listen " + listen + ": bind: " + std::strerror(errno), ErrorCode::InvalidInput);
  }
  if (::listen(fd.get(), 64) != 0) return Fail("listen " + listen + ": " + std::strerror(errno));
  return fd;
}

// The sockets the running listeners serve, by their listen setting. A
// reload that changes the endpoint's other settings (path, users, TLS)
// starts the new listener while the old one still serves: it takes a copy
// of the old one's socket instead of binding an address that is held.
struct HeldSocket {
  std::string listen;
  int fd;
  const Listener* owner;
};
std::mutex g_heldMutex;
std::vector<HeldSocket> g_held;

Result<Fd> takeOrBind(const std::string& listen) {
  {
    std::lock_guard lock(g_heldMutex);
    for (const HeldSocket& h : g_held) {
      if (h.listen != listen) continue;
      Fd copy(::fcntl(h.fd, F_DUPFD_CLOEXEC, 0));
      if (!copy.valid()) return Fail("listen " + listen + ": " + std::strerror(errno));
      return copy;
    }
  }
  return bindListen(listen);
}

}  // namespace

bool Gzip(std::string& body) {
  z_stream z{};
  // The fastest level: the listener's one thread compresses while other
  // scrapes wait.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  out.resize(n);
  body = std::move(out);
  return true;
}

bool CheckBcrypt(std::string_view password, const std::string& hash) {
  // Not a bcrypt hash: never a match, whatever the C library would make of
  // it (a DES hash would take only eight characters).
  if (!(hash.starts_with("$2b$") || hash.starts_with("$2y$") || hash.starts_with("$2a$"))) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* out = ::crypt_r(pw.c_str(), hash.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

Result<std::unique_ptr<Listener>> Listener::Start(const ListenerOptions& options, Handler handler) {
  auto state = std::make_unique<State>();
  state->path = options.path;
  state->handler = std::move(handler);
  for (const std::string& entry : options.users) {
    const size_t sep = entry.find(':');
    if (sep == std::string::npos || sep == 0)
      return Fail("basic auth entry without user:hash", ErrorCode::InvalidInput);
    state->users[entry.substr(0, sep)] = entry.substr(sep + 1);
  }

  auto fd = takeOrBind(options.listen);
  if (!fd) return Fail(fd.error());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  uint16_t port = 0;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }

  const bool tls = !options.certPEM.empty() && !options.keyPEM.empty();
  // A wake-up channel of its own: without one the server stops its thread by
  // shutting the listening socket down, which a listener taking over the
  // same socket on a reload would lose with it.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
  if (tls) flags |= MHD_USE_TLS;
  // A client may hold a quarter of the connections, so that one host
  // opening many does not shut the scraper out.
  const unsigned perIP = std::max(4U, options.maxConnections / 4);
  const int listenFd = fd->get();
  MHD_Daemon* d = nullptr;
  if (tls) {
    d = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, state.get(), MHD_OPTION_LISTEN_SOCKET, listenFd,
                         MHD_OPTION_CONNECTION_LIMIT, options.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, perIP,
                         MHD_OPTION_CONNECTION_TIMEOUT, options.timeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                         kMaxRequestHeadBytes * 2, MHD_OPTION_HTTPS_MEM_CERT, options.certPEM.c_str(),
                         MHD_OPTION_HTTPS_MEM_KEY, options.keyPEM.c_str(), MHD_OPTION_END);
  } else {
    d = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, state.get(), MHD_OPTION_LISTEN_SOCKET, listenFd,
                         MHD_OPTION_CONNECTION_LIMIT, options.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, perIP,
                         MHD_OPTION_CONNECTION_TIMEOUT, options.timeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                         kMaxRequestHeadBytes * 2, MHD_OPTION_END);
  }
  if (d == nullptr) {
    return Fail(tls ? "listen " + options.listen +
                          ": the HTTP server did not start (is the certificate and key pair valid?)"
                    : "listen " + options.listen + ": the HTTP server did not start");
  }
  (void)fd->release();  // the server closes it when it stops
  std::unique_ptr<Listener> l(new Listener());
  l->daemon_ = d;
  l->state_ = std::move(state);
  l->port_ = port;
  {
    std::lock_guard lock(g_heldMutex);
    g_held.push_back(HeldSocket{options.listen, listenFd, l.get()});
  }
  return l;
}

void Listener::Stop() {
  if (daemon_ == nullptr) return;
  {
    // Before the server closes it: nobody copies a descriptor on its way out.
    std::lock_guard lock(g_heldMutex);
    std::erase_if(g_held, [this](const HeldSocket& h) { return h.owner == this; });
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

Listener::~Listener() { Stop(); }

}  // namespace zavel::output::prometheus
