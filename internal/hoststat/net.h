#pragma once

// Network-interface counters from <proc>/net/dev.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/hoststat/source.h"

namespace zavel::hoststat {

// One interface's counters since it appeared.
struct NetIOCountersStat {
  std::string Name;
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  uint64_t PacketsSent = 0;
  uint64_t PacketsRecv = 0;
  uint64_t Errin = 0;
  uint64_t Errout = 0;
  uint64_t Dropin = 0;
  uint64_t Dropout = 0;
  uint64_t Fifoin = 0;
  uint64_t Fifoout = 0;
  friend bool operator==(const NetIOCountersStat&, const NetIOCountersStat&) = default;
};

// net/dev text: two header lines, then "  eth0: <8 receive> <8 transmit>".
// A line is cut at its last colon; the name is the trimmed text before it.
// Lines without a colon, with an empty name or with fewer than 13 counters
// after it are skipped, as is a text of fewer than two lines. A counter read
// that is not a number fails the whole parse with `invalid number "<text>"`
// (the frame, compressed and multicast columns are never read). File order
// is kept.
[[nodiscard]] Result<std::vector<NetIOCountersStat>> parseNetDev(std::string_view text);

// Reads and parses <proc>/net/dev. Errors read "open <path>: <reason>" or
// "parse <path>: <parse error>".
[[nodiscard]] Result<std::vector<NetIOCountersStat>> NetIOCounters(Source& src, FileReader& reader);

}  // namespace zavel::hoststat
