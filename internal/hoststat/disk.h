#pragma once

// Mounted file systems (the mount table), their space (statfs) and the block
// devices' I/O counters (<proc>/diskstats).

#include <sys/statfs.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/hoststat/source.h"

namespace zavel::hoststat {

// One mount of the mount table. Options are not kept: nothing uses them.
struct PartitionStat {
  std::string Device;      // the mount's source: /dev/sda1, or tmpfs, proc, ...
  std::string Mountpoint;  // with the kernel's octal escapes decoded
  std::string Fstype;
  friend bool operator==(const PartitionStat&, const PartitionStat&) = default;
};

// A mountinfo line as read, before the device is rewritten: the
// MAJOR:MINOR field says which block device a /dev/root mount is.
struct MountinfoEntry {
  PartitionStat partition;
  std::string majorMinor;
  friend bool operator==(const MountinfoEntry&, const MountinfoEntry&) = default;
};

// The kernel writes a blank, tab, line feed and backslash in a mount point
// as \040, \011, \012 and \134. Every \NNN octal escape is decoded; text
// with a backslash that starts no such escape is returned as it is.
[[nodiscard]] std::string unescapeMountPoint(std::string_view raw);

// mountinfo text ("36 35 98:0 /mnt1 /mnt/parent rw master:1 - ext3 /dev/root
// rw"): the optional fields before " - " vary in number, so the line is cut
// there first. A line without exactly one " - " fails the whole parse with
// "found invalid mountinfo line in file <path>: <line> " (path only names
// the file in that text). A line with the separator but fewer than five
// fields before it or two after it is skipped.
[[nodiscard]] Result<std::vector<MountinfoEntry>> parseMountinfo(std::string_view text, std::string_view path);

// mounts text ("/dev/sda1 / ext4 rw 0 0"): device, mount point and type are
// the first three fields; a line with fewer is skipped.
[[nodiscard]] std::vector<PartitionStat> parseMounts(std::string_view text);

// Every mount, in mount-table order, none left out for its type. Reads
// <proc>/1/mountinfo, or when it cannot be opened <proc>/1/mounts, then
// <proc>/self/mountinfo and <proc>/self/mounts. A mountinfo device under
// /dev/mapper/ becomes the target of its link (found under the dev root),
// and /dev/root becomes /dev/<name> after the link
// <sys>/dev/block/MAJOR:MINOR. When no table can be read the error is the
// last file's.
[[nodiscard]] Result<std::vector<PartitionStat>> Partitions(Source& src, FileReader& reader);

// Space of one file system, in bytes.
struct UsageStat {
  std::string Path;
  uint64_t Total = 0;  // blocks × block size
  uint64_t Free = 0;   // blocks available to unprivileged users × block size
  uint64_t Used = 0;   // (blocks − free blocks) × block size
  // Used ÷ (Used + Free) × 100: the share of what unprivileged users could
  // have, as df shows it. 0 when both are 0.
  double UsedPercent = 0;
};

[[nodiscard]] UsageStat usageFromStatfs(std::string_view path, const struct statfs& st);

// How long one statfs is waited for by default. A healthy file system
// answers in microseconds; one whose server has not answered in 5 s is
// taken as gone for now.
inline constexpr std::chrono::milliseconds kStatfsWait{5000};

// statfs on the mount point, reached under the host's root; its failure is
// the error, and so is a call that has not answered within wait (see
// Kernel::StatfsWithin). Path is the mount point as given.
[[nodiscard]] Result<UsageStat> Usage(Source& src, const std::string& mountpoint,
                                      std::chrono::milliseconds wait = kStatfsWait);

// A statfs that took longer than this to answer is worth a word: a healthy
// file system answers in microseconds.
inline constexpr std::chrono::milliseconds kSlowStatfs{1000};

// The space of one mount point of a batch, and how long its statfs took.
struct TimedUsage {
  Result<UsageStat> usage;
  Clock::Duration took{};
};

// Usage of every mount point, one answer each in order, the whole batch
// waited for at most wait (see Kernel::StatfsAll): the calls run side by
// side, so a slow or dead mount neither delays the others nor stretches
// the collection pass.
[[nodiscard]] std::vector<TimedUsage> Usages(Source& src, const std::vector<std::string>& mountpoints,
                                             std::chrono::milliseconds wait = kStatfsWait);

// One block device's counters since boot (one line of diskstats).
struct IOCountersStat {
  std::string Name;  // the kernel's name: sda, sda1, dm-0, nvme0n1p1
  uint64_t ReadCount = 0;
  uint64_t MergedReadCount = 0;
  uint64_t ReadBytes = 0;  // sectors read × 512
  uint64_t ReadTime = 0;   // milliseconds
  uint64_t WriteCount = 0;
  uint64_t MergedWriteCount = 0;
  uint64_t WriteBytes = 0;  // sectors written × 512
  uint64_t WriteTime = 0;
  uint64_t IopsInProgress = 0;
  uint64_t IoTime = 0;
  uint64_t WeightedIO = 0;
  friend bool operator==(const IOCountersStat&, const IOCountersStat&) = default;
};

// diskstats text ("   8       0 sda 1 2 3 ..."): field 2 is the name, fields
// 3 to 13 the counters; newer kernels' further fields are not read. Lines
// of fewer than 14 fields are ignored, and so are devices whose eleven
// counters are all 0 (never used since boot). A counter that is not a
// number fails the whole parse with `invalid number "<text>"`. File order
// is kept; the kernel lists each device once.
[[nodiscard]] Result<std::vector<IOCountersStat>> parseDiskstats(std::string_view text);

// Reads and parses <proc>/diskstats. Errors read "open <path>: <reason>" or
// "parse <path>: <parse error>".
[[nodiscard]] Result<std::vector<IOCountersStat>> IOCounters(Source& src, FileReader& reader);

}  // namespace zavel::hoststat
