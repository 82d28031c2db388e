/*
 * Records syslog traffic on a Unix socket from a background thread. Start binds the path and
 * launches run, which polls the socket, its stream connections and a wake pipe; what arrives goes
 * into messages_ under mu_, and cv_ wakes WaitFor. Stop writes a byte to the pipe, joins the
 * thread and only then closes the descriptors the thread polls. Messages survive Stop and Start
 * until Clear.
 */
#include "internal/testing/syslog_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace zavel::testing {

SyslogListener::SyslogListener(std::string path, Type type) : path_(std::move(path)), type_(type) { Start(); }

SyslogListener::~SyslogListener() { Stop(); }

// A call while already listening does nothing. The unlink matters because bind fails on a path
// that exists, such as a socket file left by an earlier process.
void SyslogListener::Start() {
  if (fd_ >= 0) return;
  ::unlink(path_.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
  fd_ = ::socket(AF_UNIX, (type_ == Type::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("cannot bind syslog listener at " + path_);
  }
  if (type_ == Type::Stream && ::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { run(); });
}

void SyslogListener::Stop() {
  if (fd_ < 0) return;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  fd_ = -1;
  ::unlink(path_.c_str());
}

void SyslogListener::run() {
  std::map<int, std::string> conns;  // stream connections and their partial lines
  // A datagram must fit in this buffer, since recv discards the part that does not.
  std::vector<char> buf(1 << 20);
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({fd_, POLLIN, 0});
    for (auto& [cfd, _] : conns) fds.push_back({cfd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      if (type_ == Type::Datagram) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) {
          std::lock_guard lock(mu_);
          messages_.emplace_back(buf.data(), static_cast<size_t>(n));
          cv_.notify_all();
        }
      } else {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns[c] = "";
      }
    }
    // Slots 0 and 1 are the wake pipe and the listening socket. A connection accepted just above
    // is not in fds yet; the next poll includes it.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int cfd = fds[i].fd;
      const ssize_t n = ::recv(cfd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(cfd);
        conns.erase(cfd);
        continue;
      }
      std::string& pending = conns[cfd];
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t pos;
      // One recv may hold several lines or part of one: "a\nb" records "a\n", line feed included,
      // and leaves "b" for later input to complete.
      while ((pos = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        messages_.push_back(pending.substr(0, pos + 1));
        pending.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
  }
  for (auto& [cfd, _] : conns) ::close(cfd);
}

std::vector<std::string> SyslogListener::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  return messages_;
}

std::vector<std::string> SyslogListener::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

void SyslogListener::Clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

}  // namespace zavel::testing
