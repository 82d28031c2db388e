#pragma once

#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/types.h>

#include <chrono>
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
#include "internal/hoststat/proc_reads.h"
#include "internal/hoststat/statfs_workers.h"

namespace zavel::hoststat {

// Where the kernel's trees are mounted. A container measuring its host gets
// them from HOST_PROC, HOST_SYS, HOST_DEV and HOST_RUN, and the host's own
// / from HOST_ROOT (mounted read-only, at /hostfs say): the mount table of
// the host's PID 1 names host paths, which only lead to the host's file
// systems under that root. root is the agent's own file system, where a
// docker guest finds /.dockerenv; it does not follow HOST_ROOT, since that
// marker says whether the agent itself runs in a container.
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string run = "/run";
  std::string root = "/";
  std::string hostRoot = "/";

  // The defaults, each kernel tree and the host's root replaced by its
  // variable when set and non-empty.
  [[nodiscard]] static Roots FromEnvironment();
  // dir/proc, dir/sys, dir/dev, dir/run, and dir as the root: a fixture tree
  // in tests. The host's root stays /: a fixture tree holds no file
  // systems, so a fake kernel answers statfs for the mount points as listed.
  [[nodiscard]] static Roots Under(std::string_view dir);

  [[nodiscard]] std::string Proc(std::string_view rel) const { return join(proc, rel); }
  [[nodiscard]] std::string Sys(std::string_view rel) const { return join(sys, rel); }
  [[nodiscard]] std::string Dev(std::string_view rel) const { return join(dev, rel); }
  [[nodiscard]] std::string Run(std::string_view rel) const { return join(run, rel); }
  [[nodiscard]] std::string Root(std::string_view rel) const { return join(root, rel); }
  // Where a mount point of the host's mount table is reached from here.
  [[nodiscard]] std::string HostPath(std::string_view mountpoint) const;

 private:
  [[nodiscard]] static std::string join(std::string_view root, std::string_view rel);
};

// The few system calls the source makes besides reading files. Tests swap
// in a fake (internal/testing/fake_kernel.h).
class Kernel {
 public:
  virtual ~Kernel() = default;
  // statfs as it is: on a mount whose server never answers (a FUSE daemon
  // that never replies, a hard NFS mount to a dead server) it never
  // returns, and no signal ends the wait.
  [[nodiscard]] virtual Result<struct statfs> Statfs(const std::string& path) = 0;
  // statfs that gives up waiting after wait, failing with TimedOut; while
  // such a call is stuck, the path fails at once (Unavailable) rather than
  // being tried again. A fake answers at once, so by default this is Statfs.
  [[nodiscard]] virtual Result<struct statfs> StatfsWithin(const std::string& path, std::chrono::milliseconds wait) {
    (void)wait;
    return Statfs(path);
  }
  // statfs of every path, one answer per path in order, the whole batch
  // waited for at most wait: a slow or stuck mount neither delays the
  // others nor stretches the batch. By default the calls go one after
  // another through StatfsWithin, each waited for wait, and 1 s once one
  // has timed out (a kernel that can make one call at a time, a fake).
  [[nodiscard]] virtual std::vector<StatfsAnswer> StatfsAll(const std::vector<std::string>& paths,
                                                            std::chrono::milliseconds wait);
  [[nodiscard]] virtual Result<struct sysinfo> Sysinfo() = 0;
  // Clock ticks per second, 100 when the system cannot say.
  [[nodiscard]] virtual int64_t ClockTicks() = 0;
  [[nodiscard]] virtual int64_t PageSize() = 0;
  // The host's name as the system gives it (possibly empty).
  [[nodiscard]] virtual Result<std::string> Hostname() = 0;
};

// The host's system calls; StatfsWithin and StatfsAll run on StatfsWorkers,
// which time their calls on clock and give up waiting as soon as stopFd
// (-1: none) turns readable.
[[nodiscard]] std::shared_ptr<Kernel> RealKernel(std::shared_ptr<Clock> clock = SystemClock(), int stopFd = -1);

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

  // How per-process files are read: plain reads unless the agent chose
  // otherwise at start (ChooseProcReads).
  [[nodiscard]] ProcReads& procReads() { return *procReads_; }
  void UseProcReads(std::unique_ptr<ProcReads> reads) { procReads_ = std::move(reads); }

 private:
  std::mutex perCPUMutex_;
  std::vector<CPUTimes> lastPerCPUTimes_;
  Roots roots_;
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<Clock> clock_;
  bool bootTimeCacheEnabled_ = false;
  std::mutex bootMutex_;
  std::optional<uint64_t> bootTime_;
  std::unique_ptr<ProcReads> procReads_ = PlainProcReads();
};

}  // namespace zavel::hoststat
