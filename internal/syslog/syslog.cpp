#include "internal/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/common/file.h"
#include "internal/common/io.h"

namespace zavel::syslog {

namespace {

constexpr int kFacilityDaemon = 3 << 3;
constexpr int kPriority = kFacilityDaemon | kSeverityInfo;  // 30

// The wire-line buffer keeps at most this much capacity between messages:
// one huge message must not stay resident for the rest of the run.
constexpr size_t kKeptLineBytes = 64 << 10;

// The first word of the command line exactly as the process was started.
std::string invocationName() {
  constexpr size_t kMaxCmdline = 1 << 20;  // any user may start us with a huge argument list
  auto text = ReadFile("/proc/self/cmdline", kMaxCmdline);
  if (!text) return "";
  return text->substr(0, text->find('\0'));
}

Fd dial(const SocketAddress& addr) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (addr.path.size() >= sizeof(sa.sun_path)) return Fd();
  std::memcpy(sa.sun_path, addr.path.c_str(), addr.path.size() + 1);
  // Non-blocking: a stream daemon whose backlog is full refuses the connect
  // at once (EAGAIN) instead of holding it.
  const int type = (addr.type == SocketType::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  Fd fd(::socket(AF_UNIX, type, 0));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fd();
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

Writer::~Writer() = default;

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
    if (Fd fd = dial(addr); fd.valid()) {
      fd_ = std::move(fd);
      return {};
    }
  }
  return Fail("Unix syslog delivery error");
}

Status Writer::writeLocked(std::string_view line) {
  // One message: a datagram, or the whole line on a stream. send(2) with
  // MSG_NOSIGNAL, so a daemon that went away never raises SIGPIPE here.
  return out_.Write(fd_.get(), line);
}

Status Writer::WriteWithSeverity(int severity, std::string_view message) {
  const int pri = (kPriority & ~7) + ((severity % 8 + 8) % 8);
  std::lock_guard lock(mu_);
  line_.clear();
  AppendLine(line_, pri, wireTag_, static_cast<int>(::getpid()), message);
  Status st = sendLocked();
  if (line_.capacity() > kKeptLineBytes) std::string().swap(line_);
  return st;
}

Status Writer::sendLocked() {
  if (fd_.valid()) {
    const Status st = writeLocked(line_);
    if (st) return {};
    // A daemon that is there but not reading is not cured by a new
    // connection: the message is dropped (and counted). Nor is a message
    // too large for any datagram to it.
    if (st.error().Is(ErrorCode::TimedOut) || st.error().Is(ErrorCode::TooLarge)) return st;
  }
  fd_.reset();
  out_.Forget();
  if (auto st = connectLocked(); !st) return st;
  return writeLocked(line_);
}

uint64_t Writer::TakeRecovered() {
  std::lock_guard lock(mu_);
  return out_.TakeRecovered();
}

size_t Writer::lineCapacity() {
  std::lock_guard lock(mu_);
  return line_.capacity();
}

Result<size_t> Writer::Write(std::string_view message) {
  if (auto st = WriteWithSeverity(kSeverityInfo, message); !st) return Fail(st.error());
  return message.size();
}

Status Writer::Close() {
  std::lock_guard lock(mu_);
  out_.Forget();
  if (!fd_.valid()) return {};
  if (const int err = fd_.close(); err != 0) return Fail(ErrnoText(err));
  return {};
}

Status Writer::Debug(std::string_view m) { return WriteWithSeverity(kSeverityDebug, m); }
Status Writer::Info(std::string_view m) { return WriteWithSeverity(kSeverityInfo, m); }
Status Writer::Warning(std::string_view m) { return WriteWithSeverity(kSeverityWarning, m); }
Status Writer::Error(std::string_view m) { return WriteWithSeverity(kSeverityError, m); }

}  // namespace zavel::syslog
