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

#include "internal/common/error.h"

namespace zavel::hoststat {

// Where the kernel's trees are mounted. A container measuring its host gets
// them from HOST_PROC, HOST_SYS, HOST_DEV and HOST_RUN.
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string run = "/run";

  // The defaults, each replaced by its variable when set and non-empty.
  [[nodiscard]] static Roots FromEnvironment();
  // dir/proc, dir/sys, dir/dev, dir/run: a fixture tree in tests.
  [[nodiscard]] static Roots Under(std::string_view dir);

  [[nodiscard]] std::string Proc(std::string_view rel) const { return join(proc, rel); }
  [[nodiscard]] std::string Sys(std::string_view rel) const { return join(sys, rel); }
  [[nodiscard]] std::string Dev(std::string_view rel) const { return join(dev, rel); }
  [[nodiscard]] std::string Run(std::string_view rel) const { return join(run, rel); }

 private:
  [[nodiscard]] static std::string join(std::string_view root, std::string_view rel);
};

// The few system calls the source makes besides reading files. Tests swap
// in a fake.
class Kernel {
 public:
  virtual ~Kernel() = default;
  [[nodiscard]] virtual Result<struct statfs> Statfs(const std::string& path) = 0;
  [[nodiscard]] virtual Result<struct sysinfo> Sysinfo() = 0;
  // Clock ticks per second, 100 when the system cannot say.
  [[nodiscard]] virtual int64_t ClockTicks() = 0;
  [[nodiscard]] virtual int64_t PageSize() = 0;
  // Wall-clock seconds since the epoch (fractional).
  [[nodiscard]] virtual double NowSeconds() = 0;
};

[[nodiscard]] std::shared_ptr<Kernel> RealKernel();

// A kernel whose answers a test sets.
class FakeKernel : public Kernel {
 public:
  FakeKernel();
  Result<struct statfs> Statfs(const std::string& path) override;
  Result<struct sysinfo> Sysinfo() override;
  int64_t ClockTicks() override { return clockTicks; }
  int64_t PageSize() override { return pageSize; }
  double NowSeconds() override { return nowSeconds; }

  // path -> answer; a path not listed fails with "no such file or directory".
  std::vector<std::pair<std::string, struct statfs>> statfsAnswers;
  struct sysinfo sysinfoAnswer {};
  bool sysinfoFails = false;
  int64_t clockTicks = 100;
  int64_t pageSize = 4096;
  double nowSeconds = 1700000000.0;
};

// Reads whole files into one reused buffer with open/read: no iostreams, no
// allocation once the buffer has grown to the largest file read.
class FileReader {
 public:
  // The file's content, valid until the next read on this reader. Errors
  // read "open <path>: <reason>" or "read <path>: <reason>".
  [[nodiscard]] Result<std::string_view> Read(const std::string& path);
  // Same, relative to an open directory (per-process files). The kernel
  // fills a read of these files up to their end, so a read that comes back
  // short ends the file: one read per file instead of two.
  [[nodiscard]] Result<std::string_view> ReadAt(int dirfd, const char* name, std::string_view pathForErrors);

 private:
  [[nodiscard]] Result<std::string_view> readFd(int fd, std::string_view path, bool shortReadEnds = false);
  std::string buf_;
};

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
  Source(Roots roots, std::shared_ptr<Kernel> kernel);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  [[nodiscard]] const Roots& roots() const { return roots_; }
  [[nodiscard]] Kernel& kernel() { return *kernel_; }

  // Turns boot-time caching on; the agent does so at start.
  void EnableBootTimeCache() { bootTimeCacheEnabled_ = true; }
  // Boot time in whole seconds since the epoch: now − first field of
  // /proc/uptime, truncated. With caching on it is worked out once. Unless
  // the host is an lxc or docker guest, the first computation also needs a
  // "btime" line in /proc/stat.
  [[nodiscard]] Result<uint64_t> BootTime();

  // Remembers sample as the per-CPU sample and returns the one it
  // replaces, under the sample's own lock (see PerCPUPercent in cpu.h).
  [[nodiscard]] std::vector<CPUTimes> ReplacePerCPUSample(std::vector<CPUTimes> sample);

 private:
  std::mutex perCPUMutex_;
  std::vector<CPUTimes> lastPerCPUTimes_;
  Roots roots_;
  std::shared_ptr<Kernel> kernel_;
  bool bootTimeCacheEnabled_ = false;
  std::mutex bootMutex_;
  std::optional<uint64_t> bootTime_;
};

}  // namespace zavel::hoststat
