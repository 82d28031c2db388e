#include "internal/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace zavel::syslog {

namespace {

constexpr int kFacilityDaemon = 3 << 3;
constexpr int kPriority = kFacilityDaemon | kSeverityInfo;  // 30

// The first word of the command line exactly as the process was started.
std::string invocationName() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return arg0;
}

int dial(const SocketAddress& addr) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (addr.path.size() >= sizeof(sa.sun_path)) return -1;
  std::memcpy(sa.sun_path, addr.path.c_str(), addr.path.size() + 1);
  const int type = (addr.type == SocketType::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
  const int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendInt(std::string& out, long v) {
  char buf[24];
  int n = 0;
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out.push_back(buf[--n]);
}

void append2(std::string& out, int v, char pad) {
  out.push_back(v >= 10 ? static_cast<char>('0' + v / 10) : pad);
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::vector<SocketAddress> DefaultSockets() {
  return {
      {"/dev/log", SocketType::Datagram},      {"/var/run/syslog", SocketType::Datagram},
      {"/var/run/log", SocketType::Datagram},  {"/dev/log", SocketType::Stream},
      {"/var/run/syslog", SocketType::Stream}, {"/var/run/log", SocketType::Stream},
  };
}

void AppendLine(std::string& out, int pri, std::string_view tag, int pid, std::string_view message) {
  out.push_back('<');
  appendInt(out, pri);
  out.push_back('>');
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  out.append(kMonths[tm.tm_mon % 12]);
  out.push_back(' ');
  append2(out, tm.tm_mday, ' ');
  out.push_back(' ');
  append2(out, tm.tm_hour, '0');
  out.push_back(':');
  append2(out, tm.tm_min, '0');
  out.push_back(':');
  append2(out, tm.tm_sec, '0');
  out.push_back(' ');
  out.append(tag);
  out.push_back('[');
  appendInt(out, pid);
  out.append("]: ");
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

Writer::Writer(std::string tag, std::string wireTag, std::vector<SocketAddress> sockets)
    : tag_(std::move(tag)), wireTag_(std::move(wireTag)), sockets_(std::move(sockets)) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Writer>> Writer::New(std::string_view tag, std::vector<SocketAddress> sockets) {
  std::string kept(tag);
  if (!kept.empty() && kept.back() == ':') kept.pop_back();
  std::string wire = kept.empty() ? invocationName() : kept;
  std::unique_ptr<Writer> w(new Writer(std::move(kept), std::move(wire), std::move(sockets)));
  std::lock_guard lock(w->mu_);
  if (auto st = w->connectLocked(); !st) return Fail(st.error().wrap("failed to connect to syslog"));
  return w;
}

Status Writer::connectLocked() {
  for (const auto& addr : sockets_) {
    const int fd = dial(addr);
    if (fd >= 0) {
      fd_ = fd;
      return {};
    }
  }
  return Fail("Unix syslog delivery error");
}

Status Writer::writeLocked(std::string_view line) {
  // One send call per message: a datagram, or one piece of the stream. The
  // daemon's socket never raises SIGPIPE here thanks to MSG_NOSIGNAL.
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status Writer::WriteWithSeverity(int severity, std::string_view message) {
  const int pri = (kPriority & ~7) + ((severity % 8 + 8) % 8);
  std::lock_guard lock(mu_);
  line_.clear();
  AppendLine(line_, pri, wireTag_, static_cast<int>(::getpid()), message);
  if (fd_ >= 0) {
    if (auto st = writeLocked(line_); st) return {};
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = connectLocked(); !st) return st;
  return writeLocked(line_);
}

Result<size_t> Writer::Write(std::string_view message) {
  if (auto st = WriteWithSeverity(kSeverityInfo, message); !st) return Fail(st.error());
  return message.size();
}

Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoText(errno));
  return {};
}

Status Writer::Debug(std::string_view m) { return WriteWithSeverity(kSeverityDebug, m); }
Status Writer::Info(std::string_view m) { return WriteWithSeverity(kSeverityInfo, m); }
Status Writer::Warning(std::string_view m) { return WriteWithSeverity(kSeverityWarning, m); }
Status Writer::Error(std::string_view m) { return WriteWithSeverity(kSeverityError, m); }

}  // namespace zavel::syslog
