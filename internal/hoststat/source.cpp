/*
 * Builds paths into the kernel's file trees, makes the system calls behind the Kernel interface,
 * and holds the state that outlives a single reading. A Source joins the three: its readers get
 * paths from the roots, call the kernel object and take time from the clock. Its constructor
 * stores a first per-CPU sample, which later callers exchange under one mutex, while the boot time
 * is worked out and cached under another.
 */
#include "internal/hoststat/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Statfs runs in the calling thread and can block there without limit; the timed variants hand
// their paths to the one workers_ pool.
class RealKernelImpl final : public Kernel {
 public:
  RealKernelImpl(std::shared_ptr<Clock> clock, int stopFd)
      : workers_(nullptr, StatfsWorkers::kMaxWorkers, std::move(clock), stopFd) {}

  Result<struct statfs> Statfs(const std::string& path) override {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return Fail(ErrnoError("statfs", path, errno));
    return st;
  }
  Result<struct statfs> StatfsWithin(const std::string& path, std::chrono::milliseconds wait) override {
    return workers_.Run(path, wait);
  }
  std::vector<StatfsAnswer> StatfsAll(const std::vector<std::string>& paths, std::chrono::milliseconds wait) override {
    return workers_.RunAll(paths, wait);
  }
  Result<struct sysinfo> Sysinfo() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) {
      // Copied first, because building the message may change errno and the value is used three
      // times.
      const int err = errno;
      return Fail("sysinfo: " + ErrnoText(err), CodeForErrno(err), err);
    }
    return si;
  }
  int64_t ClockTicks() override {
    // Asked once, at the first call; a function-local static is initialized safely even when
    // threads arrive together.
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
  Result<std::string> Hostname() override {
    // Zero-filled and offered one byte short, so the text stays terminated even if a long name is
    // cut off.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      const int err = errno;
      return Fail("gethostname: " + ErrnoText(err), CodeForErrno(err), err);
    }
    return std::string(buf);
  }

 private:
  StatfsWorkers workers_;
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

Roots Roots::FromEnvironment() {
  Roots r;
  r.proc = envOr("HOST_PROC", "/proc");
  r.sys = envOr("HOST_SYS", "/sys");
  r.dev = envOr("HOST_DEV", "/dev");
  r.run = envOr("HOST_RUN", "/run");
  r.root = "/";
  r.hostRoot = envOr("HOST_ROOT", "/");
  return r;
}

Roots Roots::Under(std::string_view dir) {
  Roots r;
  const std::string d(dir);
  r.proc = d + "/proc";
  r.sys = d + "/sys";
  r.dev = d + "/dev";
  r.run = d + "/run";
  r.root = d;
  return r;
}

// Slashes are stripped before join so that "/" becomes empty and yields hostRoot unchanged; join
// alone would turn "/hostfs" and "/" into "/hostfs/".
std::string Roots::HostPath(std::string_view mountpoint) const {
  while (!mountpoint.empty() && mountpoint.front() == '/') mountpoint.remove_prefix(1);
  // The host's / is the root itself, without a slash added.
  return join(hostRoot, mountpoint);
}

// Puts a single slash at the seam: "/hostfs/" with "/data" gives "/hostfs/data". An empty rel
// returns root as it stands, trailing slash included.
std::string Roots::join(std::string_view root, std::string_view rel) {
  std::string s(root);
  if (rel.empty()) return s;
  if (s.empty() || s.back() != '/') s.push_back('/');
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  s.append(rel);
  return s;
}

std::shared_ptr<Kernel> RealKernel(std::shared_ptr<Clock> clock, int stopFd) {
  return std::make_shared<RealKernelImpl>(std::move(clock), stopFd);
}

std::vector<StatfsAnswer> Kernel::StatfsAll(const std::vector<std::string>& paths, std::chrono::milliseconds wait) {
  // Once a call has timed out, the rest are waited for this long at most:
  // a healthy statfs answers in microseconds.
  constexpr std::chrono::milliseconds kWaitAfterTimeout{1000};
  std::vector<StatfsAnswer> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    auto st = StatfsWithin(path, wait);
    // wait is a local copy, so the cut lasts for this batch only, and min never lengthens a
    // shorter wait. With 5 s and three paths that time out, the waits add up to 5 + 1 + 1 = 7 s.
    if (!st && st.error().Is(ErrorCode::TimedOut)) wait = std::min(wait, kWaitAfterTimeout);
    out.push_back(StatfsAnswer{std::move(st), {}});
  }
  return out;
}

Source::Source(Roots roots, std::shared_ptr<Kernel> kernel, std::shared_ptr<Clock> clock)
    : roots_(std::move(roots)), kernel_(std::move(kernel)), clock_(std::move(clock)) {
  FileReader reader;
  // Runs in the body, once every member is built, since ReadCPUTimes reads through this object. A
  // failure is dropped and leaves the sample empty, so construction goes on without <proc>/stat.
  if (auto stat = ReadCPUTimes(*this, reader)) lastPerCPUTimes_ = std::move(stat->perCPU);
}

double Source::WallSeconds() const {
  const Timestamp now = clock_->WallNow();
  return static_cast<double>(now.seconds) + static_cast<double>(now.nanos) / 1e9;
}

std::vector<CPUTimes> Source::ReplacePerCPUSample(std::vector<CPUTimes> sample) {
  std::lock_guard lock(perCPUMutex_);
  // After the swap the parameter holds the old sample. Storing and fetching in one locked step
  // means two concurrent callers never receive the same predecessor.
  std::swap(lastPerCPUTimes_, sample);
  return sample;
}

Result<uint64_t> Source::BootTime() {
  // Held across the file reads too, so with caching on, callers that arrive together wait for the
  // first result instead of repeating the work.
  std::lock_guard lock(bootMutex_);
  if (bootTimeCacheEnabled_ && bootTime_) return *bootTime_;

  FileReader reader;
  // lxc and docker guests see the host's btime, which says nothing of their
  // own start; only outside them is the btime line required.
  bool guest = false;
  // A file that cannot be read here is no error: guest stays false and the next marker is tried.
  if (auto env = reader.Read(roots_.Proc("1/environ")); env && contains(*env, "container=lxc")) guest = true;
  struct stat st {};
  if (!guest && ::stat(roots_.Root(".dockerenv").c_str(), &st) == 0) guest = true;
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
      // Without a final newline nl is npos, and substr then takes the rest, so the last line is
      // still checked.
      std::string_view line = s.substr(0, nl);
      if (line.starts_with("btime")) {
        // Only the line's presence matters; its number is not used, as the result comes from
        // uptime.
        found = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
    if (!found) return Fail("could not find btime", ErrorCode::InvalidInput);
  }

  auto up = reader.Read(roots_.Proc("uptime"));
  if (!up) return Fail(up.error());
  std::string_view u = *up;
  const size_t end = u.find_first_of(" \t\n");
  const std::string field(u.substr(0, end));
  char* stop = nullptr;
  errno = 0;
  const double uptime = std::strtod(field.c_str(), &stop);
  // The whole field must be consumed, so "12.5x" fails, as do an empty field, an out-of-range
  // number, "inf" and "nan".
  if (field.empty() || stop != field.c_str() + field.size() || errno != 0 || !std::isfinite(uptime)) {
    return Fail("parse uptime: invalid value \"" + field + "\"", ErrorCode::InvalidInput);
  }
  // Wall time 1000.9 less uptime 100.5 gives 900.4, stored as 900. A clock behind the uptime gives
  // 0, because converting a negative double to unsigned is undefined.
  const double boot = WallSeconds() - uptime;
  const uint64_t value = boot > 0 ? static_cast<uint64_t>(boot) : 0;
  // Reached only on success, so a failed attempt is not cached and the next call tries again.
  if (bootTimeCacheEnabled_) bootTime_ = value;
  return value;
}

}  // namespace zavel::hoststat
