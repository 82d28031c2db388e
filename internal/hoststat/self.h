#pragma once

// The agent's own figures: from <proc>/self only, its CPU time, threads,
// resident memory and open descriptors (no other process's files are read);
// from the system calls and the allocator, the CPUs it may use and its heap;
// and whether a file it reads secrets from is open to other users.

#include <cstdint>
#include <string>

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
// The same through the roots alone, for a caller that holds no Source.
[[nodiscard]] Result<SelfStat> ReadSelfStat(const Roots& roots, FileReader& reader);

// Resident bytes from <proc>/self/statm.
[[nodiscard]] Result<uint64_t> ReadSelfRSSBytes(Source& src, FileReader& reader);

// Entries of <proc>/self/fd, leaving out the descriptor that lists them.
[[nodiscard]] Result<int64_t> CountSelfOpenFiles(Source& src);

// Logical CPUs this process may run on (at least 1): its affinity mask, or
// the CPUs online when the mask cannot be read.
[[nodiscard]] int UsableCPUs();

// Heap bytes in use, from the allocator: what it handed out, mapped blocks
// included.
[[nodiscard]] double HeapInUseBytes();

// Whether path is a regular file whose group or other read bit is set. A
// file that cannot be looked at gives false: whoever opens it reports why.
[[nodiscard]] bool ReadableByOthers(const std::string& path);

}  // namespace zavel::hoststat
