/*
 * Turns the text of <proc>/stat into CPU times in seconds, and pairs of such samples into busy
 * percentages. ReadCPUTimes reads the file and hands its text to parseCPUStat, which cuts it into
 * lines for parseCPULine. PerCPUPercent swaps the new sample for the one the Source remembers and
 * runs busyPercent on each pair, so its result depends on the call before it.
 */
#include "internal/hoststat/cpu.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/hoststat/parse.h"

namespace zavel::hoststat {

namespace {

// all = every counter but guest and guest_nice; busy = all less idle and iowait.
double allTime(const CPUTimes& t) {
  return t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
}

}  // namespace

std::optional<CPUTimes> parseCPULine(std::string_view line, double ticksPerSecond) {
  // "cpu3 4982 0 3152 82102 302 0 70 0 0 0": a name and up to ten counters;
  // older kernels stop after softirq, and counters past guest_nice are ignored.
  std::array<std::string_view, 11> fields;
  size_t n = 0;
  FieldSplitter split(line);
  std::string_view f;
  while (split.next(f)) {
    if (n < fields.size()) fields[n] = f;
    ++n;
  }
  if (n < 8 || !fields[0].starts_with("cpu")) return std::nullopt;
  // The negated test also catches NaN, so the division below never sees a rate that is not
  // positive.
  if (!(ticksPerSecond > 0)) ticksPerSecond = 100;

  std::array<double, 10> v{};
  // n counts on past the array, hence the min. A line of 8 fields gives 7 counters and leaves v[7]
  // to v[9] at 0.
  const size_t counters = std::min(n, fields.size()) - 1;
  for (size_t i = 0; i < counters; ++i) {
    const auto d = parseDouble(fields[i + 1]);
    if (!d) return std::nullopt;
    v[i] = *d / ticksPerSecond;
  }
  CPUTimes t;
  t.CPU = std::string(fields[0]);
  t.User = v[0];
  t.Nice = v[1];
  t.System = v[2];
  t.Idle = v[3];
  t.Iowait = v[4];
  t.Irq = v[5];
  t.Softirq = v[6];
  t.Steal = v[7];
  t.Guest = v[8];
  t.GuestNice = v[9];
  return t;
}

CPUStat parseCPUStat(std::string_view text, double ticksPerSecond) {
  CPUStat out;
  std::string_view line;
  if (!nextLine(text, line)) return out;
  // The first line is used up here even when it does not parse, so a broken aggregate never lands
  // among the CPUs.
  if (auto t = parseCPULine(line, ticksPerSecond)) out.total.push_back(std::move(*t));
  while (nextLine(text, line)) {
    if (!line.starts_with("cpu")) break;
    if (auto t = parseCPULine(line, ticksPerSecond)) out.perCPU.push_back(std::move(*t));
  }
  return out;
}

Result<CPUStat> ReadCPUTimes(Source& src, FileReader& reader) {
  auto text = reader.Read(src.roots().Proc("stat"));
  if (!text) return CPUStat{};
  return parseCPUStat(*text, static_cast<double>(src.kernel().ClockTicks()));
}

double busyPercent(const CPUTimes& previous, const CPUTimes& current) {
  const double allBefore = allTime(previous);
  const double allNow = allTime(current);
  const double busyBefore = allBefore - previous.Idle - previous.Iowait;
  const double busyNow = allNow - current.Idle - current.Iowait;
  // Past these two tests the divisor is positive. Busy 20 to 35 with all 100 to 150 gives 15 / 50,
  // or 30 percent.
  if (busyNow <= busyBefore) return 0;
  if (allNow <= allBefore) return 100;
  return std::clamp((busyNow - busyBefore) / (allNow - allBefore) * 100, 0.0, 100.0);
}

Result<std::vector<double>> PerCPUPercent(Source& src, std::vector<CPUTimes> sample) {
  const std::vector<CPUTimes> previous = src.ReplacePerCPUSample(sample);
  // Samples are paired by position, so equal sizes are what keeps previous[i] in range.
  if (previous.size() != sample.size()) {
    return Fail(fmt::format("received two CPU counts: {} != {}", previous.size(), sample.size()),
                ErrorCode::InvalidInput);
  }
  std::vector<double> out;
  out.reserve(sample.size());
  for (size_t i = 0; i < sample.size(); ++i) out.push_back(busyPercent(previous[i], sample[i]));
  return out;
}

}  // namespace zavel::hoststat
