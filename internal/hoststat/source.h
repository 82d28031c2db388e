#pragma once

#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/file.h"

namespace zavel::hoststat {

// Where the kernel's trees are mounted. A container measuring its host gets
// them from HOST_PROC, HOST_SYS, HOST_DEV and HOST_RUN. root is the agent's
// own file system, where a docker guest finds /.dockerenv.
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string run = "/run";
  std::string root = "/";

  // The defaults, each kernel tree replaced by its variable when set and
  // non-empty.
  [[nodiscard]] static Roots FromEnvironment();
  // dir/proc, dir/sys, dir/dev, dir/run, and dir as the root: a fixture tree
  // in tests.
  [[nodiscard]] static Roots Under(std::string_view dir);

  [[nodiscard]] std::string Proc(std::string_view rel) const { return join(proc, rel); }
  [[nodiscard]] std::string Sys(std::string_view rel) const { return join(sys, rel); }
  [[nodiscard]] std::string Dev(std::string_view rel) const { return join(dev, rel); }
  [[nodiscard]] std::string Run(std::string_view rel) const { return join(run, rel); }
  [[nodiscard]] std::string Root(std::string_view rel) const { return join(root, rel); }

 private:
  [[nodiscard]] static std::string join(std::string_view root, std::string_view rel);
};

// The few system calls the source makes besides reading files. Tests swap
// in a fake (internal/testing/fake_kernel.h).
class Kernel {
 public:
  virtual ~Kernel() = default;
  [[nodiscard]] virtual Result<struct statfs> Statfs(const std::string& path) = 0;
  [[nodiscard]] virtual Result<struct sysinfo> Sysinfo() = 0;
  // Clock ticks per second, 100 when the system cannot say.
  [[nodiscard]] virtual int64_t ClockTicks() = 0;
  [[nodiscard]] virtual int64_t PageSize() = 0;
  // The host's name as the system gives it (possibly empty).
  [[nodiscard]] virtual Result<std::string> Hostname() = 0;
};

[[nodiscard]] std::shared_ptr<Kernel> RealKernel();

// One /proc/stat cpu line: cumulative times in seconds (ticks ÷ tick rate).
struct CPUTimes {
  std::string CPU;
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0, Guest = 0,
         GuestNice = 0;
};

// The statistics source: every read of /proc, /sys, statfs and sysinfo goes
// through it. One exists per process; it holds the state the kernel
// readings need across calls (the per-CPU sample, the boot time).
// The operations themselves are free functions in this folder, one header
// per area (cpu.h, memory.h, disk.h, net.h, process.h, host.h), taking the
// Source they read through. parse.h has the line, field and number helpers
// their parsers share.
class Source {
 public:
  // Takes the first per-CPU sample from <proc>/stat, so that the first
  // per-CPU percentages cover the time since the source was built (the
  // agent builds its one source at start).
  Source(Roots roots, std::shared_ptr<Kernel> kernel, std::shared_ptr<Clock> clock = SystemClock());
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  [[nodiscard]] const Roots& roots() const { return roots_; }
  [[nodiscard]] Kernel& kernel() { return *kernel_; }
  // Wall time for time stamps and the boot time, monotonic time for rates.
  [[nodiscard]] Clock& clock() { return *clock_; }
  // The clock's wall time in seconds since the epoch (fractional).
  [[nodiscard]] double WallSeconds() const;

  // Turns boot-time caching on; the agent does so at start.
  void EnableBootTimeCache() { bootTimeCacheEnabled_ = true; }
  // Boot time in whole seconds since the epoch: the clock's wall time − the
  // first field of <proc>/uptime, truncated. With caching on it is worked
  // out once. Unless the host is an lxc or docker guest (container=lxc in
  // <proc>/1/environ, <root>/.dockerenv, or docker or lxc in
  // <proc>/self/cgroup), the first computation also needs a "btime" line in
  // <proc>/stat.
  [[nodiscard]] Result<uint64_t> BootTime();

  // Remembers sample as the per-CPU sample and returns the one it
  // replaces, under the sample's own lock (see PerCPUPercent in cpu.h).
  [[nodiscard]] std::vector<CPUTimes> ReplacePerCPUSample(std::vector<CPUTimes> sample);

 private:
  std::mutex perCPUMutex_;
  std::vector<CPUTimes> lastPerCPUTimes_;
  Roots roots_;
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<Clock> clock_;
  bool bootTimeCacheEnabled_ = false;
  std::mutex bootMutex_;
  std::optional<uint64_t> bootTime_;
};

}  // namespace zavel::hoststat
