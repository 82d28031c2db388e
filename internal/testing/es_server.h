#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zavel::testing {

// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  int remotePort = 0;                          // tells connections apart

  // The header's value, empty when it is absent.
  [[nodiscard]] std::string Header(const std::string& lowerName) const;
};

// One scripted answer.
struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;                   // body sent compressed, with Content-Encoding: gzip
  std::chrono::milliseconds delay{0};  // wait before answering; Stop cuts it short
  // With either of these the body is streamed in chunks after the headers,
  // its length not announced:
  std::chrono::milliseconds drip{0};  // a pause before every byte; Stop cuts it short
  size_t padBytes = 0;                // blanks after the body (compressed too with gzip)
};

// A stand-in for a search cluster's HTTP interface on 127.0.0.1 (a port the
// kernel chooses, unless one is given), served from its own threads. It
// records every request and answers from a script, then with defaults:
// GET / gets a cluster info object, any other request an accepted bulk
// answer.
class EsServer {
 public:
  struct Options {
    std::string certFile;  // with keyFile: serve TLS
    std::string keyFile;
    // When set, a request whose Authorization header differs gets 401.
    std::string requiredAuthorization;
    // The port to listen on; 0 lets the kernel choose. A cluster that comes
    // back on the port its clients were given takes a chosen one.
    int port = 0;
  };

  EsServer();
  explicit EsServer(Options opts);
  ~EsServer();
  EsServer(const EsServer&) = delete;
  EsServer& operator=(const EsServer&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  [[nodiscard]] std::string URL() const;

  // Replies used in order, one per request, before the defaults.
  void Script(std::vector<HttpReply> replies);
  // Stops serving; waiting replies end at once. Idempotent.
  void Stop();

  [[nodiscard]] std::vector<HttpRequest> Requests();
  // Waits until at least n requests arrived (bounded); returns all so far.
  std::vector<HttpRequest> WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

  static HttpReply InfoReply();
  static HttpReply BulkAccepted();

 private:
  HttpReply next(const HttpRequest& req);
  // Sleeps for d unless Stop comes first.
  void wait(std::chrono::milliseconds d);

  Options opts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<HttpReply> script_;
  std::vector<HttpRequest> requests_;
};

// A loopback TCP listener (port 0) that reads each HTTP request whole and
// closes the connection without answering: a stream that ends before the
// answer. The first `answered` requests of its life get a cluster info
// answer instead, and their connection stays open for the next request, so
// a client's kept-alive connection can be dropped under it.
class DroppingListener {
 public:
  explicit DroppingListener(size_t answered = 0);
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  // Connections accepted.
  [[nodiscard]] size_t Accepted() const { return accepted_.load(); }
  // Requests read whole, answered or not.
  [[nodiscard]] size_t Requests() const { return requests_.load(); }

 private:
  void run();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = -1;
  size_t answered_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> requests_{0};
  std::thread thread_;
};

// A loopback listener whose accept queue is full and never served: a
// connection attempt gets no answer to its SYN, as from a host that drops
// packets.
class BacklogFullListener {
 public:
  BacklogFullListener();
  ~BacklogFullListener();
  BacklogFullListener(const BacklogFullListener&) = delete;
  BacklogFullListener& operator=(const BacklogFullListener&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0 && filler_ >= 0; }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;  // the one connection the queue holds
  int port_ = -1;
};

// A port on 127.0.0.1 that nobody listens on (bound, then released).
[[nodiscard]] int UnusedPort();

// gzip-compressed bytes of data.
[[nodiscard]] std::string Gzip(std::string_view data);

// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl command in dir. False when openssl is missing or fails.
[[nodiscard]] bool MakeSelfSignedCert(const std::string& dir, std::string* certFile, std::string* keyFile);

// A bulk request body as (index, document) pairs, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> BulkPairs(const std::string& body);

// The documents of a bulk request body, in order.
[[nodiscard]] std::vector<std::string> BulkDocuments(const std::string& body);

// The bulk requests the server read, in arrival order, and their number.
[[nodiscard]] std::vector<HttpRequest> BulkRequests(EsServer& es);
[[nodiscard]] size_t BulkCount(EsServer& es);

// An answer with this status and body, sent after the delay.
[[nodiscard]] HttpReply Reply(int status, std::string body, std::chrono::milliseconds delay = {});

}  // namespace zavel::testing
