/*
 * Turns meminfo text into physical memory figures in bytes, and sysinfo's counters into swap
 * figures. parseMeminfo looks up the key of each usable line in a sorted table and keeps the
 * values that feed a figure. Sums, used memory and the percentage are derived after the last line,
 * so the order of different keys does not matter. VirtualMemory and SwapMemory fetch the input for
 * these calculations and pass on errors, except that an unreadable meminfo yields zeros.
 */
#include "internal/hoststat/memory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "internal/hoststat/parse.h"

namespace zavel::hoststat {

namespace {

// Tells parseMeminfo which of its totals a key's value goes to. None marks a key whose value is
// checked and then dropped.
enum class Slot : std::uint8_t { None, MemTotal, MemFree, Buffers, Cached, SReclaimable };

struct KnownKey {
  std::string_view key;
  Slot slot;
};

// The meminfo keys whose values must be numbers, in byte order for the
// binary search. Only five feed the figures; a garbled value under any of
// the others still means the file cannot be trusted.
constexpr std::array<KnownKey, 39> kKnownKeys{{
    {"Active", Slot::None},         {"Active(anon)", Slot::None},   {"Active(file)", Slot::None},
    {"AnonHugePages", Slot::None},  {"Buffers", Slot::Buffers},     {"Cached", Slot::Cached},
    {"CommitLimit", Slot::None},    {"Committed_AS", Slot::None},   {"Dirty", Slot::None},
    {"HighFree", Slot::None},       {"HighTotal", Slot::None},      {"HugePages_Free", Slot::None},
    {"HugePages_Rsvd", Slot::None}, {"HugePages_Surp", Slot::None}, {"HugePages_Total", Slot::None},
    {"Hugepagesize", Slot::None},   {"Inactive", Slot::None},       {"Inactive(anon)", Slot::None},
    {"Inactive(file)", Slot::None}, {"LowFree", Slot::None},        {"LowTotal", Slot::None},
    {"Mapped", Slot::None},         {"MemAvailable", Slot::None},   {"MemFree", Slot::MemFree},
    {"MemTotal", Slot::MemTotal},   {"PageTables", Slot::None},     {"SReclaimable", Slot::SReclaimable},
    {"SUnreclaim", Slot::None},     {"Shmem", Slot::None},          {"Slab", Slot::None},
    {"SwapCached", Slot::None},     {"SwapFree", Slot::None},       {"SwapTotal", Slot::None},
    {"Unevictable", Slot::None},    {"VmallocChunk", Slot::None},   {"VmallocTotal", Slot::None},
    {"VmallocUsed", Slot::None},    {"Writeback", Slot::None},      {"WritebackTmp", Slot::None},
}};
// lower_bound needs sorted input, so a key added out of place stops the build instead of being
// missed at run time. Byte order puts capitals first: HugePages_Total comes before Hugepagesize.
static_assert(std::is_sorted(kKnownKeys.begin(), kKnownKeys.end(),
                             [](const KnownKey& a, const KnownKey& b) { return a.key < b.key; }));

const KnownKey* findKey(std::string_view key) {
  const auto it = std::lower_bound(kKnownKeys.begin(), kKnownKeys.end(), key,
                                   [](const KnownKey& k, std::string_view x) { return k.key < x; });
  // lower_bound gives the first key not less than the one sought, which may be another key: "Foo"
  // lands on HighFree. Hence the equality test.
  if (it == kKnownKeys.end() || it->key != key) return nullptr;
  return &*it;
}

// The value with every " kB" taken out; scratch holds the result only when
// the unit is not just a suffix.
std::string_view dropUnit(std::string_view value, std::string& scratch) {
  constexpr std::string_view kUnit = " kB";
  size_t at = value.find(kUnit);
  if (at == std::string_view::npos) return value;
  // The usual case, one unit at the end, needs no copy: "16384000 kB" becomes a view of
  // "16384000".
  if (at + kUnit.size() == value.size()) return value.substr(0, at);
  scratch.clear();
  // Joins the pieces between units: "10 kB00 kB" gives "10" and then "00", so "1000".
  while (at != std::string_view::npos) {
    scratch.append(value.substr(0, at));
    value.remove_prefix(at + kUnit.size());
    at = value.find(kUnit);
  }
  scratch.append(value);
  return scratch;
}

// Unsigned subtraction that stops at 0: 3 minus 5 gives 0 instead of wrapping to nearly 2^64.
uint64_t minusFloor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Result<VirtualMemoryStat> parseMeminfo(std::string_view text) {
  uint64_t memTotal = 0, memFree = 0, buffers = 0, cached = 0, sReclaimable = 0;
  // Declared outside the loop because value may be a view into it; the next dropUnit call can
  // overwrite that text.
  std::string scratch;
  std::string_view line;
  while (nextLine(text, line)) {
    const size_t colon = line.find(':');
    // This test comes before the key lookup, so "MemFree: x: 1 kB" is passed over and cannot fail
    // the parse.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, colon));
    const KnownKey* known = findKey(key);
    if (known == nullptr) continue;
    const std::string_view value = dropUnit(trimSpace(line.substr(colon + 1)), scratch);
    auto n = parseUint64(value);
    if (!n) return Fail(n.error().wrap(key));
    // Applied whether or not the line had a unit. Plain counts such as HugePages_Total have slot
    // None, so their product is never used.
    const uint64_t bytes = *n * 1024;
    switch (known->slot) {
      case Slot::MemTotal:
        memTotal = bytes;
        break;
      case Slot::MemFree:
        memFree = bytes;
        break;
      case Slot::Buffers:
        buffers = bytes;
        break;
      case Slot::Cached:
        cached = bytes;
        break;
      case Slot::SReclaimable:
        sReclaimable = bytes;
        break;
      case Slot::None:
        break;
    }
  }

  VirtualMemoryStat m;
  m.Total = memTotal;
  m.Free = memFree;
  m.Buffers = buffers;
  m.Cached = cached + sReclaimable;
  // A missing MemTotal (or figures that do not add up) must not wrap round
  // to an absurd size.
  m.Used = minusFloor0(minusFloor0(minusFloor0(memTotal, memFree), buffers), m.Cached);
  // The check for 0 avoids dividing 0 by 0, which would give NaN.
  m.UsedPercent = memTotal > 0 ? static_cast<double>(m.Used) / static_cast<double>(memTotal) * 100 : 0;
  return m;
}

Result<VirtualMemoryStat> VirtualMemory(Source& src, FileReader& reader) {
  const std::string path = src.roots().Proc("meminfo");
  auto text = reader.Read(path);
  if (!text) return VirtualMemoryStat{};
  auto m = parseMeminfo(*text);
  // parseMeminfo has already put the key in front of the message; the path goes in front of that.
  if (!m) return Fail(m.error().wrap("parse " + path));
  return m;
}

SwapMemoryStat swapFromSysinfo(const struct sysinfo& si) {
  SwapMemoryStat s;
  // sysinfo counts swap in blocks of mem_unit bytes. Both factors are 64 bits wide before they are
  // multiplied, so the product is not cut to 32 bits where unsigned long is that narrow.
  const uint64_t unit = si.mem_unit;
  s.Total = static_cast<uint64_t>(si.totalswap) * unit;
  s.Free = static_cast<uint64_t>(si.freeswap) * unit;
  s.Used = minusFloor0(s.Total, s.Free);
  s.UsedPercent = s.Total > 0 ? static_cast<double>(s.Used) / static_cast<double>(s.Total) * 100 : 0;
  return s;
}

Result<SwapMemoryStat> SwapMemory(Source& src) {
  auto si = src.kernel().Sysinfo();
  if (!si) return Fail(si.error());
  return swapFromSysinfo(*si);
}

}  // namespace zavel::hoststat
