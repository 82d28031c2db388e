#pragma once

// The agent's own figures, from <proc>/self only: its CPU time, threads,
// resident memory and open descriptors. No other process's files are read.

#include <cstdint>

#include "internal/common/error.h"
#include "internal/common/file.h"
#include "internal/hoststat/source.h"

namespace zavel::hoststat {

struct SelfStat {
  double cpuSeconds = 0;  // user + system time since the process started
  int32_t threads = 0;
};

// <proc>/self/stat. Fails when it cannot be read, or lacks the times or the
// thread count.
[[nodiscard]] Result<SelfStat> ReadSelfStat(Source& src, FileReader& reader);

// Resident bytes from <proc>/self/statm.
[[nodiscard]] Result<uint64_t> ReadSelfRSSBytes(Source& src, FileReader& reader);

// Entries of <proc>/self/fd, leaving out the descriptor that lists them.
[[nodiscard]] Result<int64_t> CountSelfOpenFiles(Source& src);

}  // namespace zavel::hoststat
