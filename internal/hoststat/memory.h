#pragma once

// Physical memory from <proc>/meminfo and swap from sysinfo.

#include <sys/sysinfo.h>

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/hoststat/source.h"

namespace zavel::hoststat {

// Physical memory in bytes. Reclaimable slab memory counts as cache.
struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;  // Cached + SReclaimable
  // Total − Free − Buffers − Cached, 0 rather than below 0.
  uint64_t Used = 0;
  // Used ÷ Total × 100, 0 when Total is 0.
  double UsedPercent = 0;
};

// meminfo's text: "Key:   value kB" lines. A line that is not exactly one
// key and one value around a single colon is skipped, as are keys this
// module does not know. A known key whose value is not a number fails the
// whole parse with `<key>: invalid number "<value>"`.
[[nodiscard]] Result<VirtualMemoryStat> parseMeminfo(std::string_view text);

// Reads and parses <proc>/meminfo. A file that cannot be read gives all
// figures 0 and no error; a parse failure reads
// `parse <path>: <key>: invalid number "<value>"`.
[[nodiscard]] Result<VirtualMemoryStat> VirtualMemory(Source& src, FileReader& reader);

struct SwapMemoryStat {
  uint64_t Total = 0;
  uint64_t Used = 0;  // Total − Free, 0 rather than below 0
  uint64_t Free = 0;
  double UsedPercent = 0;  // 0 without swap
};

[[nodiscard]] SwapMemoryStat swapFromSysinfo(const struct sysinfo& si);

// Swap figures from the sysinfo call; its failure is the error.
[[nodiscard]] Result<SwapMemoryStat> SwapMemory(Source& src);

}  // namespace zavel::hoststat
