#include "internal/hoststat/disk.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/common/path.h"
#include "internal/hoststat/parse.h"

namespace zavel::hoststat {

namespace {

constexpr std::string_view kSeparator = " - ";

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Non-overlapping occurrences of kSeparator, left to right; at is the first.
size_t countSeparators(std::string_view line, size_t& at) {
  size_t n = 0;
  at = std::string_view::npos;
  for (size_t pos = line.find(kSeparator); pos != std::string_view::npos;
       pos = line.find(kSeparator, pos + kSeparator.size())) {
    if (n == 0) at = pos;
    ++n;
  }
  return n;
}

// The first N fields of text into out; the count taken, below N when the
// text has fewer.
template <size_t N>
size_t takeFields(std::string_view text, std::array<std::string_view, N>& out) {
  FieldSplitter fields(text);
  size_t n = 0;
  std::string_view f;
  while (n < N && fields.next(f)) out[n++] = f;
  return n;
}

// The target of the link at path with every link on the way resolved, or
// nothing when it does not resolve.
bool resolveLink(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  out = buf;
  return true;
}

// A /dev/mapper/ device names a link to the dm-N node it stands for. The
// link is looked up under the dev root (the host's /dev in a container) and
// its target given back as a host path.
void resolveMapperDevice(const Roots& roots, std::string& device) {
  const std::string_view rel = std::string_view(device).substr(std::string_view("/dev/").size());
  std::string target;
  if (!resolveLink(roots.Dev(rel), target)) return;
  // The root itself may sit behind links; compare resolved with resolved.
  std::string root;
  if (!resolveLink(roots.dev, root)) root = roots.dev;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root != "/dev" && target.starts_with(root) && target.size() > root.size() && target[root.size()] == '/') {
    target = "/dev" + target.substr(root.size());
  }
  device = std::move(target);
}

// /dev/root names no real node: the kernel's name of the boot device is the
// last element of the link <sys>/dev/block/MAJOR:MINOR.
void resolveRootDevice(const Roots& roots, std::string_view majorMinor, std::string& device) {
  const std::string link = roots.Sys("dev/block/" + std::string(majorMinor));
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return;
  const std::string_view name = BaseName(std::string_view(buf, static_cast<size_t>(n)));
  if (name == "/") return;  // a link to slashes only names nothing
  device = "/dev/" + std::string(name);
}

}  // namespace

std::string unescapeMountPoint(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 3 >= raw.size()) return std::string(raw);
    const char a = raw[i + 1], b = raw[i + 2], c = raw[i + 3];
    // Three octal digits worth one byte: \000 to \377.
    if (!isOctal(a) || !isOctal(b) || !isOctal(c) || a > '3') return std::string(raw);
    out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
    i += 3;
  }
  return out;
}

Result<std::vector<MountinfoEntry>> parseMountinfo(std::string_view text, std::string_view path) {
  std::vector<MountinfoEntry> out;
  std::string_view line;
  while (nextLine(text, line)) {
    size_t at = 0;
    if (countSeparators(line, at) != 1) {
      return Fail("found invalid mountinfo line in file " + std::string(path) + ": " + std::string(line) + " ",
                  ErrorCode::InvalidInput);
    }
    // mount ID, parent ID, MAJOR:MINOR, root, mount point, ...
    std::array<std::string_view, 5> before;
    // type, source, ...
    std::array<std::string_view, 2> after;
    if (takeFields(line.substr(0, at), before) < before.size()) continue;
    if (takeFields(line.substr(at + kSeparator.size()), after) < after.size()) continue;
    MountinfoEntry e;
    e.partition.Device = std::string(after[1]);
    e.partition.Mountpoint = unescapeMountPoint(before[4]);
    e.partition.Fstype = std::string(after[0]);
    e.majorMinor = std::string(before[2]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<PartitionStat> parseMounts(std::string_view text) {
  std::vector<PartitionStat> out;
  std::string_view line;
  while (nextLine(text, line)) {
    std::array<std::string_view, 3> f;
    if (takeFields(line, f) < f.size()) continue;
    out.push_back(PartitionStat{std::string(f[0]), unescapeMountPoint(f[1]), std::string(f[2])});
  }
  return out;
}

Result<std::vector<PartitionStat>> Partitions(Source& src, FileReader& reader) {
  const Roots& roots = src.roots();
  // PID 1's table is the host's even when this agent runs in a mount
  // namespace of its own; our own table is the fallback where /proc/1 is
  // hidden.
  const struct {
    const char* rel;
    bool mountinfo;
  } kTables[] = {{"1/mountinfo", true}, {"1/mounts", false}, {"self/mountinfo", true}, {"self/mounts", false}};

  Error lastError;
  for (const auto& table : kTables) {
    const std::string path = roots.Proc(table.rel);
    auto text = reader.Read(path);
    if (!text) {
      lastError = text.error();
      continue;
    }
    if (!table.mountinfo) return parseMounts(*text);

    auto entries = parseMountinfo(*text, path);
    if (!entries) return Fail(entries.error());
    std::vector<PartitionStat> out;
    out.reserve(entries->size());
    for (MountinfoEntry& e : *entries) {
      std::string& device = e.partition.Device;
      if (device.starts_with("/dev/mapper/")) {
        resolveMapperDevice(roots, device);
      } else if (device == "/dev/root") {
        resolveRootDevice(roots, e.majorMinor, device);
      }
      out.push_back(std::move(e.partition));
    }
    return out;
  }
  return Fail(std::move(lastError));
}

UsageStat usageFromStatfs(std::string_view path, const struct statfs& st) {
  const auto bsize = static_cast<uint64_t>(st.f_bsize);
  const auto blocks = static_cast<uint64_t>(st.f_blocks);
  const auto bfree = static_cast<uint64_t>(st.f_bfree);
  const auto bavail = static_cast<uint64_t>(st.f_bavail);
  UsageStat u;
  u.Path = std::string(path);
  u.Total = blocks * bsize;
  u.Free = bavail * bsize;
  // A file system that reports more free blocks than it has (some network
  // and FUSE ones do) must not wrap round to an absurd size in use.
  u.Used = blocks > bfree ? (blocks - bfree) * bsize : 0;
  const double sum = static_cast<double>(u.Used) + static_cast<double>(u.Free);
  u.UsedPercent = sum == 0 ? 0 : static_cast<double>(u.Used) / sum * 100;
  return u;
}

Result<UsageStat> Usage(Source& src, const std::string& mountpoint, std::chrono::milliseconds wait) {
  auto st = src.kernel().StatfsWithin(src.roots().HostPath(mountpoint), wait);
  if (!st) return Fail(st.error());
  return usageFromStatfs(mountpoint, *st);
}

std::vector<TimedUsage> Usages(Source& src, const std::vector<std::string>& mountpoints,
                               std::chrono::milliseconds wait) {
  std::vector<std::string> paths;
  paths.reserve(mountpoints.size());
  for (const std::string& m : mountpoints) paths.push_back(src.roots().HostPath(m));
  std::vector<StatfsAnswer> answers = src.kernel().StatfsAll(paths, wait);
  std::vector<TimedUsage> out;
  out.reserve(mountpoints.size());
  for (size_t i = 0; i < mountpoints.size(); ++i) {
    if (i >= answers.size()) {
      out.push_back(TimedUsage{Fail("statfs " + paths[i] + ": not answered"), {}});
      continue;
    }
    StatfsAnswer& a = answers[i];
    if (!a.result) {
      out.push_back(TimedUsage{Fail(std::move(a.result.error())), a.took});
    } else {
      out.push_back(TimedUsage{usageFromStatfs(mountpoints[i], *a.result), a.took});
    }
  }
  return out;
}

Result<std::vector<IOCountersStat>> parseDiskstats(std::string_view text) {
  std::vector<IOCountersStat> out;
  std::string_view line;
  while (nextLine(text, line)) {
    // major, minor, name, then the eleven counters.
    std::array<std::string_view, 14> f;
    if (takeFields(line, f) < f.size()) continue;
    std::array<uint64_t, 11> v{};
    bool allZero = true;
    for (size_t i = 0; i < v.size(); ++i) {
      auto n = parseUint64(f[3 + i]);
      if (!n) return Fail(n.error());
      v[i] = *n;
      allZero = allZero && *n == 0;
    }
    if (allZero) continue;
    IOCountersStat s;
    s.Name = std::string(f[2]);
    s.ReadCount = v[0];
    s.MergedReadCount = v[1];
    s.ReadBytes = v[2] * 512;
    s.ReadTime = v[3];
    s.WriteCount = v[4];
    s.MergedWriteCount = v[5];
    s.WriteBytes = v[6] * 512;
    s.WriteTime = v[7];
    s.IopsInProgress = v[8];
    s.IoTime = v[9];
    s.WeightedIO = v[10];
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<IOCountersStat>> IOCounters(Source& src, FileReader& reader) {
  const std::string path = src.roots().Proc("diskstats");
  auto text = reader.Read(path);
  if (!text) return Fail(text.error());
  auto stats = parseDiskstats(*text);
  if (!stats) return Fail(stats.error().wrap("parse " + path));
  return stats;
}

}  // namespace zavel::hoststat
