#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavel::testing {

// A local syslog daemon stand-in: a Unix socket (datagram or stream) that
// records every message it receives. Stream input is split at line feeds.
class SyslogListener {
 public:
  enum class Type { Datagram, Stream };
  SyslogListener(std::string path, Type type);
  ~SyslogListener();
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  // Stops listening and removes the socket; Start binds it again.
  void Stop();
  void Start();

  [[nodiscard]] const std::string& path() const { return path_; }
  // Waits until at least n messages arrived (bounded), returns all so far.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  [[nodiscard]] std::vector<std::string> Messages();
  void Clear();

 private:
  void run();
  std::string path_;
  Type type_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

}  // namespace zavel::testing
