/*
 * Gathers host-wide numbers from the proc tree and the sysinfo call. Parsing is kept apart from
 * file access: LoadAverage and ReadInterruptTotals fetch text through a FileReader and pass it to
 * parsers that touch no file. HostInfo returns at the first piece that fails, whereas
 * ReadInterruptTotals carries its error inside the struct it returns.
 */
#include "internal/hoststat/host.h"

#include <dirent.h>

#include <cerrno>

#include "internal/hoststat/parse.h"

namespace zavel::hoststat {

Result<uint64_t> countNumericEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open", dir, errno));
  uint64_t n = 0;
  for (;;) {
    // readdir returns null both at the end of the folder and on failure, and sets errno only on
    // failure, so errno is cleared before each call to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (parseUint64(e->d_name)) ++n;
  }
  // Saved first because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdir", dir, err));
  return n;
}

Result<HostInfoStat> HostInfo(Source& src) {
  HostInfoStat h;
  auto boot = src.BootTime();
  if (!boot) return Fail(boot.error());
  h.BootTime = *boot;
  auto si = src.kernel().Sysinfo();
  if (!si) return Fail(si.error());
  // sysinfo's uptime is signed; a negative one would become huge in the cast, so it counts as 0.
  h.Uptime = si->uptime > 0 ? static_cast<uint64_t>(si->uptime) : 0;
  auto procs = countNumericEntries(src.roots().proc);
  if (!procs) return Fail(procs.error());
  h.Procs = *procs;
  return h;
}

std::optional<LoadAvgStat> parseLoadavg(std::string_view text) {
  FieldSplitter fields(text);
  std::string_view f;
  double v[3];
  for (double& x : v) {
    if (!fields.next(f)) return std::nullopt;
    auto d = parseDouble(f);
    if (!d) return std::nullopt;
    x = *d;
  }
  return LoadAvgStat{v[0], v[1], v[2]};
}

Result<LoadAvgStat> LoadAverage(Source& src, FileReader& reader) {
  // A file that reads but does not parse drops through to sysinfo just as an unreadable one does.
  if (auto text = reader.Read(src.roots().Proc("loadavg"))) {
    if (auto l = parseLoadavg(*text)) return *l;
  }
  // sysinfo carries the same averages in fixed point, 16 fractional bits.
  auto si = src.kernel().Sysinfo();
  if (!si) return Fail(si.error());
  // A raw load of 32768 gives 0.5.
  constexpr double kScale = 65536.0;
  return LoadAvgStat{static_cast<double>(si->loads[0]) / kScale, static_cast<double>(si->loads[1]) / kScale,
                     static_cast<double>(si->loads[2]) / kScale};
}

InterruptTotals parseInterruptTotals(std::string_view text) {
  InterruptTotals t;
  std::string_view line;
  while (nextLine(text, line)) {
    // Only the first two fields matter; the intr line's per-source counts
    // after them can run to hundreds of kilobytes and are not split.
    FieldSplitter fields(line);
    std::string_view key, value;
    if (!fields.next(key) || !fields.next(value)) continue;
    if (key == "intr") {
      // A bad number also replaces an earlier good one: "intr 5" followed by "intr x" ends at 0.
      t.interrupts = parseUint64(value).value_or(0);
    } else if (key == "ctxt") {
      t.contextSwitches = parseUint64(value).value_or(0);
    }
  }
  return t;
}

InterruptTotalsRead ReadInterruptTotals(Source& src, FileReader& reader) {
  InterruptTotalsRead r;
  auto text = reader.Read(src.roots().Proc("stat"), &r.opened);
  if (!text) {
    r.error = text.error();
    return r;
  }
  r.totals = parseInterruptTotals(*text);
  return r;
}

}  // namespace zavel::hoststat
