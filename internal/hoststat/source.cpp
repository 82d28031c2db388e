#include "internal/hoststat/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/hoststat/cpu.h"

namespace zavel::hoststat {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

class RealKernelImpl final : public Kernel {
 public:
  Result<struct statfs> Statfs(const std::string& path) override {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return Fail(ErrnoError("statfs", path, errno));
    return st;
  }
  Result<struct sysinfo> Sysinfo() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return Fail(ErrnoText(errno).insert(0, "sysinfo: "));
    return si;
  }
  int64_t ClockTicks() override {
    static const int64_t ticks = [] {
      const long t = ::sysconf(_SC_CLK_TCK);
      return t > 0 ? static_cast<int64_t>(t) : int64_t{100};
    }();
    return ticks;
  }
  int64_t PageSize() override {
    static const int64_t size = [] {
      const long p = ::sysconf(_SC_PAGESIZE);
      return p > 0 ? static_cast<int64_t>(p) : int64_t{4096};
    }();
    return size;
  }
  double NowSeconds() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

Roots Roots::FromEnvironment() {
  Roots r;
  r.proc = envOr("HOST_PROC", "/proc");
  r.sys = envOr("HOST_SYS", "/sys");
  r.dev = envOr("HOST_DEV", "/dev");
  r.run = envOr("HOST_RUN", "/run");
  return r;
}

Roots Roots::Under(std::string_view dir) {
  Roots r;
  const std::string d(dir);
  r.proc = d + "/proc";
  r.sys = d + "/sys";
  r.dev = d + "/dev";
  r.run = d + "/run";
  return r;
}

std::string Roots::join(std::string_view root, std::string_view rel) {
  std::string s(root);
  if (rel.empty()) return s;
  if (s.empty() || s.back() != '/') s.push_back('/');
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  s.append(rel);
  return s;
}

std::shared_ptr<Kernel> RealKernel() { return std::make_shared<RealKernelImpl>(); }

FakeKernel::FakeKernel() = default;

Result<struct statfs> FakeKernel::Statfs(const std::string& path) {
  for (const auto& [p, st] : statfsAnswers) {
    if (p == path) return st;
  }
  return Fail(ErrnoError("statfs", path, ENOENT));
}

Result<struct sysinfo> FakeKernel::Sysinfo() {
  if (sysinfoFails) return Fail("sysinfo: function not implemented");
  return sysinfoAnswer;
}

Result<std::string_view> FileReader::Read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto r = readFd(fd, path);
  ::close(fd);
  return r;
}

Result<std::string_view> FileReader::ReadAt(int dirfd, const char* name, std::string_view pathForErrors) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", pathForErrors, errno));
  auto r = readFd(fd, pathForErrors, true);
  ::close(fd);
  return r;
}

Result<std::string_view> FileReader::readFd(int fd, std::string_view path, bool shortReadEnds) {
  if (buf_.size() < 4096) buf_.resize(4096);
  size_t len = 0;
  for (;;) {
    if (len == buf_.size()) buf_.resize(buf_.size() * 2);
    const ssize_t n = ::read(fd, buf_.data() + len, buf_.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    const bool filled = static_cast<size_t>(n) == buf_.size() - len;
    len += static_cast<size_t>(n);
    if (shortReadEnds && !filled) break;
  }
  return std::string_view(buf_.data(), len);
}

Source::Source(Roots roots, std::shared_ptr<Kernel> kernel) : roots_(std::move(roots)), kernel_(std::move(kernel)) {
  FileReader reader;
  if (auto stat = ReadCPUTimes(*this, reader)) lastPerCPUTimes_ = std::move(stat->perCPU);
}

std::vector<CPUTimes> Source::ReplacePerCPUSample(std::vector<CPUTimes> sample) {
  std::lock_guard lock(perCPUMutex_);
  std::swap(lastPerCPUTimes_, sample);
  return sample;
}

Result<uint64_t> Source::BootTime() {
  std::lock_guard lock(bootMutex_);
  if (bootTimeCacheEnabled_ && bootTime_) return *bootTime_;

  FileReader reader;
  // lxc and docker guests see the host's btime, which says nothing of their
  // own start; only outside them is the btime line required.
  bool guest = false;
  if (auto env = reader.Read(roots_.Proc("1/environ")); env && contains(*env, "container=lxc")) guest = true;
  struct stat st {};
  if (!guest && ::stat("/.dockerenv", &st) == 0) guest = true;
  if (!guest) {
    if (auto cg = reader.Read(roots_.Proc("self/cgroup")); cg && (contains(*cg, "docker") || contains(*cg, "lxc")))
      guest = true;
  }
  if (!guest) {
    auto stat = reader.Read(roots_.Proc("stat"));
    if (!stat) return Fail(stat.error());
    bool found = false;
    std::string_view s = *stat;
    while (!s.empty()) {
      const size_t nl = s.find('\n');
      std::string_view line = s.substr(0, nl);
      if (line.starts_with("btime")) {
        found = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
    if (!found) return Fail("could not find btime");
  }

  auto up = reader.Read(roots_.Proc("uptime"));
  if (!up) return Fail(up.error());
  std::string_view u = *up;
  const size_t end = u.find_first_of(" \t\n");
  const std::string field(u.substr(0, end));
  char* stop = nullptr;
  errno = 0;
  const double uptime = std::strtod(field.c_str(), &stop);
  if (field.empty() || stop != field.c_str() + field.size() || errno != 0 || !std::isfinite(uptime)) {
    return Fail("parse uptime: invalid value \"" + field + "\"");
  }
  const double boot = kernel_->NowSeconds() - uptime;
  const uint64_t value = boot > 0 ? static_cast<uint64_t>(boot) : 0;
  if (bootTimeCacheEnabled_) bootTime_ = value;
  return value;
}

}  // namespace zavel::hoststat
