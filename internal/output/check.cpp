/*
 * Both checks walk the OutputRows() table and skip rows that cfg leaves disabled; one stores a
 * failure beside the other results and carries on, the other returns at the first queue error
 * other than a file in use.
 */
#include "internal/output/check.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include "internal/config/config.h"
#include "internal/queue/queue.h"

namespace zavel::output {

std::vector<OutputCheck> CheckOutputs(const config::Config& cfg, const Dependencies& deps) {
  std::vector<OutputCheck> out;
  for (const OutputRow& row : OutputRows()) {
    if (row.enabled(cfg)) out.push_back(OutputCheck{std::string(row.name), row.check(cfg, deps)});
  }
  return out;
}

Result<QueueCheck> CheckQueue(const config::Config& cfg) {
  QueueCheck check;
  const config::QueueConfig& q = cfg.Queue;
  bool prepared = false;
  std::string files;
  for (const OutputRow& row : OutputRows()) {
    if (!row.networked || !row.enabled(cfg)) continue;
    // Prepared on the first networked row, so a configuration without one leaves the disk
    // untouched.
    if (!prepared) {
      if (auto st = queue::PrepareDirectory(q.Directory); !st) return Fail(st.error());
      prepared = true;
    }
    const std::string path = fmt::format("{}/{}.db", q.Directory, row.name);
    // Widened before the shift so that megabytes become bytes in 64 bits: 64 gives 67108864.
    auto opened = queue::Queue::Open(path, static_cast<uint64_t>(q.MaxMegabytes) << 20);
    if (!files.empty()) files += ", ";
    if (opened) {
      files += fmt::format("{}.db {} documents waiting", row.name, (*opened)->Documents());
      ++check.files;
    } else if (opened.error().Is(ErrorCode::Unavailable)) {
      // Held by the agent that runs now: a restart stops it before the new
      // one opens the file, so this is no reason to fail.
      files += fmt::format("{}.db in use by a running agent", row.name);
      ++check.files;
    } else {
      return Fail(opened.error());
    }
  }
  if (!prepared) {
    check.summary = "no output keeps a queue (only elasticsearch and logstash do)";
    return check;
  }
  struct statvfs fs {};
  // Free space is extra information: if statvfs fails, freeBytes stays empty and the check still
  // succeeds.
  if (::statvfs(q.Directory.c_str(), &fs) == 0) {
    // Available blocks are counted in f_frsize units: 262144 of 4096 bytes make 1073741824, shown
    // as 1024 MiB.
    check.freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    check.summary = fmt::format("{}: {}; {} MiB free", q.Directory, files, *check.freeBytes >> 20);
  } else {
    check.summary = fmt::format("{}: {}", q.Directory, files);
  }
  return check;
}

}  // namespace zavel::output
