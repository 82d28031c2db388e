#include "internal/hoststat/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/common/path.h"
#include "internal/hoststat/parse.h"

namespace zavel::hoststat {

namespace {

// The kernel truncates command names to 15 bytes; a name that long may be
// cut short.
constexpr size_t kCommTruncated = 15;

bool parseInt32(std::string_view s, int32_t& out) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const auto [p, ec] = std::from_chars(begin, end, out, 10);
  return !s.empty() && ec == std::errc() && p == end;
}

}  // namespace

Result<PidStat> parsePidStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail("no command name in parentheses", ErrorCode::InvalidInput);
  }
  PidStat st;
  // The name may itself hold blanks and parentheses: only the last ")"
  // closes it.
  st.comm.assign(text.substr(open + 1, close - open - 1));
  FieldSplitter fields(text.substr(close + 1));
  std::string_view field;
  bool utimeOk = false, stimeOk = false;
  for (int n = 3; n <= 42 && fields.next(field); ++n) {
    switch (n) {
      case 14:
        if (auto v = parseUint64(field)) st.utime = *v, utimeOk = true;
        break;
      case 15:
        if (auto v = parseUint64(field)) st.stime = *v, stimeOk = true;
        break;
      case 20:
        st.hasThreads = parseInt32(field, st.numThreads);
        if (!st.hasThreads) st.numThreads = 0;
        break;
      case 22:
        if (auto v = parseUint64(field)) st.startTicks = *v, st.hasStart = true;
        break;
      case 42:
        if (auto v = parseUint64(field)) st.blkioTicks = *v;
        break;
      default:
        break;
    }
  }
  st.hasTimes = utimeOk && stimeOk;
  return st;
}

Result<MemorySizes> parseStatm(std::string_view text, uint64_t pageSize) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  uint64_t numbers[6];
  for (int i = 0; i < 6; ++i) {
    const size_t blank = text.find(' ');
    auto n = parseUint64(text.substr(0, blank));
    if (!n) return Fail(n.error());
    numbers[i] = *n;
    if (blank == std::string_view::npos && i < 5) return Fail("fewer than six numbers", ErrorCode::InvalidInput);
    if (blank != std::string_view::npos) text.remove_prefix(blank + 1);
  }
  return MemorySizes{numbers[1] * pageSize, numbers[0] * pageSize};
}

Result<std::string_view> parseStatusName(std::string_view text) {
  std::string_view line;
  while (nextLine(text, line)) {
    if (!line.starts_with("Name:")) continue;
    std::string_view v = line.substr(5);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  return Fail("no Name line", ErrorCode::InvalidInput);
}

void joinCmdline(std::string_view raw, std::string& out) {
  const size_t start = out.size();
  while (!raw.empty()) {
    const size_t nul = raw.find('\0');
    const std::string_view arg = raw.substr(0, nul);
    if (!arg.empty()) {
      if (out.size() > start) out.push_back(' ');
      out.append(arg);
    }
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
}

std::string_view firstArgBase(std::string_view raw) {
  if (raw.empty()) return {};
  return BaseName(raw.substr(0, raw.find('\0')));
}

int64_t epochMsFromStartTicks(uint64_t bootTimeSeconds, uint64_t startTicks) {
  return static_cast<int64_t>((bootTimeSeconds + startTicks / kProcessTicksPerSecond) * 1000);
}

double lifetimeCPUPercent(const PidFigures& st, int64_t createMs, double nowSeconds) {
  const double ticks = static_cast<double>(kProcessTicksPerSecond);
  const double cpuSeconds = static_cast<double>(st.utime) / ticks + static_cast<double>(st.stime) / ticks +
                            static_cast<double>(st.blkioTicks) / ticks;
  const double lifetime = nowSeconds - static_cast<double>(createMs) / 1000.0;
  if (lifetime <= 0) return 0;
  return 100 * cpuSeconds / lifetime;
}

float memoryPercent(uint64_t rssBytes, uint64_t totalBytes) {
  // A host whose total reads as 0 would give an infinity that no document
  // can carry.
  if (totalBytes == 0) return 0;
  return 100 * static_cast<float>(rssBytes) / static_cast<float>(totalBytes);
}

Result<std::vector<Process>> Processes(Source& src, FileReader& reader) {
  const std::string& root = src.roots().proc;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open", root, errno));
  // The pids first: the handles are then made once, in order, into a list
  // of exactly their number (no growth by doubling on a host with tens of
  // thousands of processes).
  std::vector<int32_t> pids;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    int32_t pid = 0;
    if (parseInt32(e->d_name, pid) && pid > 0) pids.push_back(pid);
  }
  if (errno != 0) {
    const int err = errno;
    ::closedir(dir);
    return Fail(ErrnoError("readdir", root, err));
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());

  // Read each process's stat now and keep the processes still there, a
  // chunk of pids at a time through the source's batched reads.
  const auto boot = src.BootTime();
  std::vector<Process> list;
  list.reserve(pids.size());
  ProcessReader r(src, reader);
  auto procFd = r.ProcFd();
  if (!procFd) return Fail(procFd.error());
  constexpr size_t kChunk = 256;
  std::vector<ProcFile> files;
  files.reserve(std::min(kChunk, pids.size()));
  for (size_t from = 0; from < pids.size(); from += kChunk) {
    files.clear();
    for (size_t i = from; i < std::min(from + kChunk, pids.size()); ++i) files.push_back({pids[i], "stat"});
    src.procReads().Read(*procFd, root, files, reader, [&](size_t i, Result<std::string_view> text) {
      Process& p = list.emplace_back(files[i].pid);
      // The stat file is the only one read here, so its open doubles as the
      // existence check; only when it fails is the folder itself looked at.
      if (!text) {
        r.Select(p);
        if (!r.CheckDir()) {
          list.pop_back();  // gone
          return;
        }
        p.statError = std::make_unique<Error>(text.error());
        return;
      }
      auto st = parsePidStat(*text);
      if (!st) {
        p.statError = std::make_unique<Error>(st.error().wrap(fmt::format("parse {}/{}/stat", root, p.pid)));
        return;
      }
      p.statRead = true;
      p.figures = *st;
      p.name = std::move(st->comm);
      if (boot && p.figures.hasStart) p.createMs = epochMsFromStartTicks(*boot, p.figures.startTicks);
    });
  }
  return list;
}

ProcessReader::~ProcessReader() {
  if (procFd_ >= 0) ::close(procFd_);
}

void ProcessReader::Select(Process& p) {
  process_ = &p;
  dirErrno_ = -1;
  hasCmdline_ = false;
  statm_.reset();
  const auto [end, ec] = std::to_chars(pidText_, pidText_ + sizeof pidText_ - 1, p.pid);
  *end = '\0';
  const std::string& root = src_.roots().proc;
  dirPath_.assign(root);
  if (dirPath_.empty() || dirPath_.back() != '/') dirPath_.push_back('/');
  dirPath_.append(pidText_);
}

Result<int> ProcessReader::ProcFd() {
  if (auto s = openProc(); !s) return Fail(s.error());
  return procFd_;
}

Status ProcessReader::openProc() {
  if (procFd_ >= 0) return {};
  const std::string& root = src_.roots().proc;
  procFd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (procFd_ < 0) return Fail(ErrnoError("open", root, errno));
  return {};
}

Status ProcessReader::CheckDir() {
  if (dirErrno_ < 0) {
    if (auto s = openProc(); !s) return s;
    // O_PATH: the folder is only looked up, never read.
    const int fd = ::openat(procFd_, pidText_, O_PATH | O_DIRECTORY | O_CLOEXEC);
    dirErrno_ = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  }
  if (dirErrno_ != 0) return Fail(ErrnoError("open", dirPath_, dirErrno_));
  return {};
}

// "<pid>/<file>" relative to one /proc descriptor: the same path walk as
// the full path without the root, and no per-process folder descriptor to
// open and close (two system calls per process, a fifth of a pass).
Result<std::string_view> ProcessReader::Read(const char* file) {
  if (auto s = openProc(); !s) return Fail(s.error());
  filePath_.assign(dirPath_).push_back('/');
  filePath_.append(file);
  relPath_.assign(pidText_).push_back('/');
  relPath_.append(file);
  return reader_.ReadAt(procFd_, relPath_.c_str(), filePath_);
}

std::string_view ProcessReader::keepCmdline(std::string_view raw) {
  cmdline_.clear();
  joinCmdline(raw, cmdline_);
  hasCmdline_ = true;
  return cmdline_;
}

Result<std::string_view> Name(ProcessReader& r) {
  Process& p = r.process();
  if (p.hasName) return std::string_view(p.name);

  // stat's field 2 is byte for byte what the comm file holds; enumeration
  // left it in the name.
  bool haveComm = p.statRead;
  if (!haveComm) {
    if (auto c = r.Read("comm")) {
      std::string_view comm = *c;
      if (comm.ends_with('\n')) comm.remove_suffix(1);
      p.name.assign(comm);
      haveComm = true;
    }
  }
  // Longer than the truncation length, comm is a kernel thread's full
  // name (workqueue workers): status would show the same bytes, and with no
  // command line there is nothing to extend it from, so status is skipped.
  if (haveComm && !p.name.empty() && p.name.size() != kCommTruncated) {
    p.hasName = true;
    return std::string_view(p.name);
  }

  auto status = r.Read("status");
  if (!status) return Fail(status.error());
  auto statusName = parseStatusName(*status);
  if (!statusName) return Fail(statusName.error().wrap("parse " + r.lastPath()));
  p.name.assign(*statusName);  // before the next read reuses the buffer
  if (p.name.size() >= kCommTruncated) {
    auto raw = r.Read("cmdline");
    if (!raw) return Fail(raw.error());
    // A long program name is cut to 15 bytes everywhere but in the
    // command line.
    const std::string_view base = firstArgBase(*raw);
    if (base.starts_with(p.name)) p.name.assign(base);
    (void)r.keepCmdline(*raw);
  }
  p.hasName = true;
  return std::string_view(p.name);
}

Result<std::string_view> Cmdline(ProcessReader& r) {
  if (const std::string* joined = r.joinedCmdline()) return std::string_view(*joined);
  auto raw = r.Read("cmdline");
  if (!raw) return Fail(raw.error());
  return r.keepCmdline(*raw);
}

Result<MemorySizes> StatmSizes(Source& src, int32_t pid, std::string_view text) {
  auto sizes = parseStatm(text, static_cast<uint64_t>(src.kernel().PageSize()));
  if (sizes) return *sizes;
  std::string path;
  ProcFilePath(src.roots().proc, pid, "statm", path);
  return Fail(sizes.error().wrap("parse " + path));
}

Result<MemorySizes> MemoryInfo(ProcessReader& r) {
  auto& statm = r.statm();
  if (!statm) {
    auto text = r.Read("statm");
    statm = text ? StatmSizes(r.source(), r.process().pid, *text) : Result<MemorySizes>(Fail(text.error()));
  }
  return *statm;
}

namespace {

// Why a handle's stat figures are not there.
Error statFailure(const Process& p) { return p.statError ? *p.statError : Error("stat not read"); }

}  // namespace

Result<int64_t> CreateTime(Source& src, Process& p) {
  if (p.createMs != 0) return p.createMs;
  if (!p.statRead) return Fail(statFailure(p));
  if (!p.figures.hasStart) return Fail(fmt::format("stat of {}: no start time", p.pid), ErrorCode::InvalidInput);
  auto boot = src.BootTime();
  if (!boot) return Fail(boot.error());
  p.createMs = epochMsFromStartTicks(*boot, p.figures.startTicks);
  return p.createMs;
}

Result<double> CPUPercent(Source& src, Process& p) {
  auto created = CreateTime(src, p);
  if (!created) return Fail(created.error());
  if (!p.figures.hasTimes) return Fail(fmt::format("stat of {}: no CPU times", p.pid), ErrorCode::InvalidInput);
  return lifetimeCPUPercent(p.figures, *created, src.WallSeconds());
}

Result<int32_t> NumThreads(const Process& p) {
  if (!p.statRead) return Fail(statFailure(p));
  if (!p.figures.hasThreads) return Fail(fmt::format("stat of {}: no thread count", p.pid), ErrorCode::InvalidInput);
  return p.figures.numThreads;
}

}  // namespace zavel::hoststat
