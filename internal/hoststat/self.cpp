/*
 * Measures the running process through its own proc entries, the C library and the kernel. The
 * stat and statm readers pass file text to a parser and return seconds or bytes, or an error in
 * place of figures. The remaining functions ask the system directly, and nothing is kept between
 * calls.
 */
#include "internal/hoststat/self.h"

#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "internal/hoststat/process.h"

namespace zavel::hoststat {

Result<SelfStat> ReadSelfStat(Source& src, FileReader& reader) { return ReadSelfStat(src.roots(), reader); }

Result<SelfStat> ReadSelfStat(const Roots& roots, FileReader& reader) {
  const std::string path = roots.Proc("self/stat");
  auto text = reader.Read(path);
  if (!text) return Fail(text.error());
  auto st = parsePidStat(*text);
  if (!st) return Fail(st.error().wrap("parse " + path));
  if (!st->hasTimes || !st->hasThreads) {
    return Fail(fmt::format("parse {}: no CPU times or thread count", path), ErrorCode::InvalidInput);
  }
  SelfStat out;
  // Ticks are added as integers and converted before dividing, so fractions survive: at 100 ticks
  // per second, 150 + 55 gives 2.05.
  out.cpuSeconds = static_cast<double>(st->utime + st->stime) / static_cast<double>(kProcessTicksPerSecond);
  out.threads = st->numThreads;
  return out;
}

Result<uint64_t> ReadSelfRSSBytes(Source& src, FileReader& reader) {
  const std::string path = src.roots().Proc("self/statm");
  auto text = reader.Read(path);
  if (!text) return Fail(text.error());
  const int64_t pageSize = src.kernel().PageSize();
  auto sizes = parseStatm(*text, pageSize > 0 ? static_cast<uint64_t>(pageSize) : 4096);
  if (!sizes) return Fail(sizes.error().wrap("parse " + path));
  return sizes->rssBytes;
}

Result<int64_t> CountSelfOpenFiles(Source& src) {
  const std::string path = src.roots().Proc("self/fd");
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
  // The listing's own descriptor shows among the entries, as a link like
  // every open descriptor there; it is not one the agent keeps.
  const int own = ::dirfd(dir);
  int64_t n = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    int fd = -1;
    const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
    // The whole name must parse as a number: with own at 5, entry 5 is skipped while 51 is
    // counted.
    if (e->d_type == DT_LNK && std::from_chars(e->d_name, end, fd).ptr == end && fd == own) continue;
    ++n;
  }
  // Saved before closedir, which may overwrite it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("readdir", path, err));
  return n;
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t; the online count below then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

double HeapInUseBytes() {
  // uordblks leaves out blocks mapped on their own, which hblkhd counts, so both are needed.
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks) + static_cast<double>(mi.hblkhd);
}

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the target's mode decides: 0640 gives true, 0600 false.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace zavel::hoststat
