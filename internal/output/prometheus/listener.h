#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

struct MHD_Daemon;

namespace zavel::output::prometheus {

// What the listener is built with; the endpoint's configuration section
// with its defaults applied.
struct ListenerOptions {
  std::string listen;   // "host:port"; an empty host listens on every address
  std::string path;     // the one path served
  std::string certPEM;  // TLS when both are set
  std::string keyPEM;
  // "user:bcrypt-hash" entries; basic auth when any is set.
  std::vector<std::string> users;
  unsigned maxConnections = 64;
  unsigned timeoutSeconds = 10;  // an idle connection's limit, reading or writing
};

// The answer to one scrape of the path.
struct Answer {
  std::string contentType;
  std::string body;
};

// A GET or HEAD of the path, called on the listener's thread with the
// request's Accept header; it must not wait for a pass.
using Handler = std::function<Answer(std::string_view accept)>;

// The largest request head (request line and headers) a connection may
// send; a larger one is answered 431 and the connection closed.
inline constexpr size_t kMaxRequestHeadBytes = size_t{16} * 1024;

// The scrape endpoint's HTTP server: libmicrohttpd on one thread of its own
// (epoll), with a bound on connections, an idle deadline per connection and
// a bound on what a request may send. Only GET and HEAD of the path are
// served: another method there is 405, another path 404, a missing or wrong
// password 401.
class Listener {
 public:
  // Binds and starts serving; fails with the address's problem (in use,
  // cannot be resolved) or the TLS files'.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> Start(const ListenerOptions& options, Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port bound (the one asked for, or the kernel's pick for port 0).
  [[nodiscard]] uint16_t port() const { return port_; }
  // Stops serving: no handler call runs after it returns.
  void Stop();

  // Called by the server's thread; public for its C callback.
  struct State;

 private:
  Listener() = default;
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

// Answers of at least this size go gzip-compressed to a client that
// accepts it.
inline constexpr size_t kMinGzipBytes = 4096;
// Compresses body in place as a gzip stream; false (body unchanged) when
// zlib fails. An answer is far below the 4 GiB a single call can take.
[[nodiscard]] bool Gzip(std::string& body);

// Whether password matches the bcrypt hash (the C library's crypt_r; the
// comparison does not stop at the first differing byte).
[[nodiscard]] bool CheckBcrypt(std::string_view password, const std::string& hash);

}  // namespace zavel::output::prometheus
