#pragma once

// Host-wide figures: boot time, uptime, process count, load averages, and
// the interrupt and context-switch totals of <proc>/stat.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/hoststat/source.h"

namespace zavel::hoststat {

struct HostInfoStat {
  uint64_t BootTime = 0;  // whole seconds since the epoch, the source's one value
  uint64_t Uptime = 0;    // whole seconds, from sysinfo
  uint64_t Procs = 0;     // entries of <proc> named by a base-10 number
};

// Entries of dir whose name is a base-10 unsigned 64-bit number. Fails with
// "open <dir>: <reason>" when the folder cannot be listed.
[[nodiscard]] Result<uint64_t> countNumericEntries(const std::string& dir);

// Fails when any of its pieces fails: the boot time, sysinfo, or listing
// <proc>.
[[nodiscard]] Result<HostInfoStat> HostInfo(Source& src);

struct LoadAvgStat {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};

// The first three blank-separated fields of loadavg's text as numbers.
[[nodiscard]] std::optional<LoadAvgStat> parseLoadavg(std::string_view text);

// From <proc>/loadavg; when it cannot be read or parsed, sysinfo's loads
// ÷ 65536. Fails only when sysinfo fails too, with its error.
[[nodiscard]] Result<LoadAvgStat> LoadAverage(Source& src, FileReader& reader);

struct InterruptTotals {
  uint64_t interrupts = 0;       // second field of the "intr" line
  uint64_t contextSwitches = 0;  // second field of the "ctxt" line
};

// stat's text, lines of any length. A total whose line is missing, or
// whose field does not parse, is 0; a later line overrides an earlier one.
[[nodiscard]] InterruptTotals parseInterruptTotals(std::string_view text);

// One read of <proc>/stat for the two totals. On failure error holds why,
// and opened tells whether the file could be opened at all (the reader says
// which step failed: no errno tells an open from a read that failed after
// it); the totals are then those found before the failure (none: the file
// is read whole).
struct InterruptTotalsRead {
  InterruptTotals totals;
  bool opened = true;
  std::optional<Error> error;
};
[[nodiscard]] InterruptTotalsRead ReadInterruptTotals(Source& src, FileReader& reader);

}  // namespace zavel::hoststat
