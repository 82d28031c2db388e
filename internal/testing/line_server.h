#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavel::testing {

// Server side of a TLS line listener.
struct TLSServerOptions {
  std::string certFile;
  std::string keyFile;
  // Non-empty: ask for a client certificate issued by this CA.
  std::string clientCAFile;
  // With clientCAFile: refuse clients that present none.
  bool requireClientCert = false;
  // Offer TLS 1.2 at most (the client certificate is then settled within
  // the handshake; with TLS 1.3 the server judges it after the client's
  // side of the handshake has ended).
  bool tls12Only = false;
  // Session tickets sent after a TLS 1.3 handshake; -1 for OpenSSL's
  // default (two).
  int sessionTickets = -1;
};

// A line-oriented peer on 127.0.0.1, port chosen by the kernel: TCP and TLS
// streams are split at line feeds (the feed removed), UDP datagrams are
// recorded whole. It runs in threads of its own, can be stopped (open
// connections are reset) and started again on the same port.
class LineServer {
 public:
  enum class Transport { TCP, UDP, TLS };

  explicit LineServer(Transport transport, TLSServerOptions tls = {});
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Binds and listens; the first time on a new port, later on the same one.
  void Start();
  // Closes the listener and resets every open connection.
  void Stop();
  // Ends every open connection in good order (TLS: close_notify, then the
  // end of the stream) and keeps listening. Returns once they are closed.
  void Disconnect();

  [[nodiscard]] uint16_t port() const { return port_; }

  // Before Start: the receive buffer size of accepted connections.
  void SetReceiveBuffer(int bytes) { rcvbuf_ = bytes; }
  // While paused, nothing is read, so a writer's data backs up.
  void PauseReading(bool paused);

  // Waits (bounded) until at least n lines arrived; returns all so far.
  std::vector<std::string> WaitForLines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  [[nodiscard]] std::vector<std::string> Lines();
  void Clear();

  // Stream connections accepted since construction (TLS: handshake done).
  [[nodiscard]] size_t Accepted();
  // Waits (bounded) until at least n connections were accepted.
  size_t WaitForAccepted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // TLS handshakes that failed.
  [[nodiscard]] size_t HandshakeFailures();
  size_t WaitForHandshakeFailures(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Common names of the client certificates shown, "" for a client
  // without one, one entry per completed TLS handshake.
  [[nodiscard]] std::vector<std::string> ClientNames();

 private:
  void acceptLoop();
  void udpLoop();
  void serve(int fd);
  void addData(std::string& pending, const char* data, size_t n);
  void waitWhilePaused();

  Transport transport_;
  TLSServerOptions tlsOptions_;
  void* ctx_ = nullptr;  // SSL_CTX*, kept out of this header
  uint16_t port_ = 0;
  int rcvbuf_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool paused_ = false;
  bool disconnecting_ = false;
  std::map<int, std::thread> conns_;   // open stream connections and their readers
  std::vector<std::thread> finished_;  // readers whose connection ended
  std::vector<std::string> lines_;
  std::vector<std::string> clientNames_;
  size_t accepted_ = 0;
  size_t handshakeFailures_ = 0;
};

}  // namespace zavel::testing
