#pragma once

// CPU time counters from <proc>/stat.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/hoststat/source.h"

namespace zavel::hoststat {

// The cpu lines of one read of <proc>/stat.
struct CPUStat {
  // The aggregate "cpu" record: none when the file could not be read or its
  // first line does not parse.
  std::vector<CPUTimes> total;
  // One record per "cpuN" line in file order; lines that do not parse are
  // left out.
  std::vector<CPUTimes> perCPU;
};

// One cpu line: a first field starting with "cpu", then user, nice, system,
// idle, iowait, irq, softirq and, when present, steal, guest, guest_nice,
// each divided by ticksPerSecond. None when the line has fewer than eight
// fields or a counter is not a number.
[[nodiscard]] std::optional<CPUTimes> parseCPULine(std::string_view line, double ticksPerSecond);

// The whole file's text: the first line is the aggregate; the lines after it
// that start with "cpu" (up to the first that does not) are the CPUs.
[[nodiscard]] CPUStat parseCPUStat(std::string_view text, double ticksPerSecond);

// Reads <proc>/stat once, at the kernel's tick rate. A file that cannot be
// read gives two empty lists, not an error: a pass then reports what it can.
// The result type leaves room for a source that does fail.
[[nodiscard]] Result<CPUStat> ReadCPUTimes(Source& src, FileReader& reader);

// How busy one CPU was between two samples, in percent (0 to 100): busy
// time over all time, with guest time left out of both because the kernel
// already counts it in user and nice.
[[nodiscard]] double busyPercent(const CPUTimes& previous, const CPUTimes& current);

// Per-CPU busy percentages since the previous call (or since the source was
// built), in the sample's order. sample becomes the remembered sample
// whatever happens; when the number of CPUs changed it fails with
// "received two CPU counts: <previous> != <current>".
[[nodiscard]] Result<std::vector<double>> PerCPUPercent(Source& src, std::vector<CPUTimes> sample);

}  // namespace zavel::hoststat
