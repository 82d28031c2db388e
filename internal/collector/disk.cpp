/*
 * Turns the mount table, file system usage and block device counters into disk metrics. Collect
 * filters the mounts first, asks for the space of the remaining ones in a single call, and then
 * adds the I/O counters, which have a name filter of their own. Only a failure to list the mounts
 * fails the pass; a mount that cannot be measured, or counters that cannot be read, cost just
 * their own metrics.
 */
#include "internal/collector/disk.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "internal/common/path.h"
#include "internal/hoststat/disk.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

namespace {

// Pseudo and virtual file systems: their "space" says nothing about disks.
constexpr std::array<std::string_view, 21> kSkippedFstypes = {
    "proc",      "sysfs",   "devtmpfs",    "devpts", "securityfs", "tmpfs",           "debugfs",
    "cgroup",    "cgroup2", "pstore",      "bpf",    "configfs",   "fusectl",         "mqueue",
    "hugetlbfs", "tracefs", "binfmt_misc", "autofs", "rpc_pipefs", "fuse.gvfsd-fuse", "squashfs",
};

bool isSkippedFstype(std::string_view fstype) {
  return std::find(kSkippedFstypes.begin(), kSkippedFstypes.end(), fstype) != kSkippedFstypes.end();
}

Metric spaceMetric(const char* name, double value, const hoststat::PartitionStat& p, const zavel::Timestamp& t) {
  return Metric{name, value, t, LabelMap{{"device", p.Device}, {"mountpoint", p.Mountpoint}, {"fstype", p.Fstype}},
                FieldMap{}};
}

// A double holds whole numbers exactly only up to 2^53, so larger counters may come out rounded.
Metric ioMetric(const char* name, uint64_t value, const std::string& device, const zavel::Timestamp& t) {
  return Metric{name, static_cast<double>(value), t, LabelMap{{"device", device}}, FieldMap{}};
}

}  // namespace

DiskCollector::DiskCollector(std::vector<std::string> devices, bool collectAll,
                             const std::vector<std::string>& mountpoints, std::shared_ptr<logger::Logger> log,
                             std::shared_ptr<hoststat::Source> source)
    : devices_(std::move(devices)),
      collectAll_(collectAll),
      mountpoints_(mountpoints.begin(), mountpoints.end()),
      log_(std::move(log)),
      source_(std::move(source)) {}

// With sda1 configured, /dev/sda1 matches by its last part; with /dev/sda1 configured, it matches
// in full. Entries are not prefixes, so sda does not select /dev/sda1.
bool DiskCollector::wantsPartitionDevice(const std::string& device) const {
  if (devices_.empty() || collectAll_) return true;
  // sda1 for /dev/sda1. A mount's source is never empty, so BaseName's "."
  // for the empty path does not arise.
  const std::string_view last = BaseName(device);
  return std::any_of(devices_.begin(), devices_.end(), [&](const std::string& d) { return d == device || d == last; });
}

// An entry such as /dev/sda1 selects the space of that partition but no I/O counters, while sda1
// selects both.
bool DiskCollector::wantsIODevice(const std::string& name) const {
  if (devices_.empty() || collectAll_) return true;
  return std::find(devices_.begin(), devices_.end(), name) != devices_.end();
}

Result<std::vector<Metric>> DiskCollector::Collect() {
  const zavel::Timestamp now = source_->clock().WallNow();

  auto partitions = hoststat::Partitions(*source_, reader_);
  if (!partitions) {
    log_->Error("Failed to get disk partitions: {}", partitions.error().message());
    return Fail(partitions.error());
  }
  log_->Debug("Found {} disk partitions", partitions->size());
  log_->Debug("Collecting disk metrics");

  // Points into partitions, which therefore must not change until the loop over the results is
  // done. It grows in step with mountpoints, and that loop relies on one index naming the same
  // mount in measured and in usages.
  std::vector<const hoststat::PartitionStat*> measured;
  std::vector<std::string> mountpoints;
  for (const hoststat::PartitionStat& p : *partitions) {
    const bool pinned = mountpoints_.contains(p.Mountpoint);
    if (!pinned && !collectAll_) {
      // The type is tested before the device, so a pseudo file system is dropped without a log
      // line, whereas a device outside the list is named at debug level.
      if (isSkippedFstype(p.Fstype)) continue;
      if (!wantsPartitionDevice(p.Device)) {
        log_->Debug("Skipping partition {} (not in monitored devices)", p.Device);
        continue;
      }
    }
    measured.push_back(&p);
    mountpoints.push_back(p.Mountpoint);
  }

  // One bounded wait for all of them: a slow or dead mount costs the pass
  // that wait at most, and the others are measured meanwhile.
  std::vector<hoststat::TimedUsage> usages = hoststat::Usages(*source_, mountpoints);
  std::vector<Metric> out;
  size_t cancelled = 0;
  for (size_t i = 0; i < measured.size(); ++i) {
    const hoststat::PartitionStat& p = *measured[i];
    const hoststat::TimedUsage& u = usages[i];
    // Checked ahead of the result, so a mount that was slow and then failed is reported twice,
    // once for the time and once for the error.
    if (u.took > hoststat::kSlowStatfs) {
      log_->Warn("Slow file system: statfs {} took {:.1f} seconds", p.Mountpoint,
                 std::chrono::duration<double>(u.took).count());
    }
    if (!u.usage) {
      // A stop called the wait off: not the mount's fault.
      if (u.usage.error().Is(ErrorCode::Cancelled)) {
        // Counted here and summed up in one debug line after the loop, so that a shutdown does not
        // log an error per mount.
        ++cancelled;
        continue;
      }
      // Only this mount's four space metrics are missing; the loop goes on with the next.
      log_->Error("Failed to get disk usage for {}: {}", p.Mountpoint, u.usage.error().message());
      continue;
    }
    const hoststat::UsageStat& usage = *u.usage;
    out.push_back(spaceMetric("disk.total", static_cast<double>(usage.Total), p, now));
    out.push_back(spaceMetric("disk.used", static_cast<double>(usage.Used), p, now));
    out.push_back(spaceMetric("disk.free", static_cast<double>(usage.Free), p, now));
    out.push_back(spaceMetric("disk.usage_percent", usage.UsedPercent, p, now));
  }
  if (cancelled > 0) log_->Debug("Disk usage of {} mounts not measured: stopping", cancelled);

  auto io = hoststat::IOCounters(*source_, reader_);
  // The space metrics are already in out, so a failure here is logged and they are still returned
  // as a success.
  if (!io) {
    log_->Error("Failed to collect disk I/O stats: {}", io.error().message());
    return out;
  }
  log_->Debug("Collecting I/O stats for {} devices", io->size());
  for (const hoststat::IOCountersStat& d : *io) {
    // Kernel names carry no directory, so only an exact entry selects one.
    if (!wantsIODevice(d.Name)) continue;
    out.push_back(ioMetric("disk.reads", d.ReadCount, d.Name, now));
    out.push_back(ioMetric("disk.writes", d.WriteCount, d.Name, now));
    out.push_back(ioMetric("disk.read_bytes", d.ReadBytes, d.Name, now));
    out.push_back(ioMetric("disk.write_bytes", d.WriteBytes, d.Name, now));
  }
  return out;
}

std::unique_ptr<DiskCollector> NewDiskCollector(std::vector<std::string> devices, bool collectAll,
                                                const std::vector<std::string>& mountpoints,
                                                std::shared_ptr<logger::Logger> log,
                                                std::shared_ptr<hoststat::Source> source) {
  return std::make_unique<DiskCollector>(std::move(devices), collectAll, mountpoints, std::move(log),
                                         std::move(source));
}

}  // namespace zavel::collector
