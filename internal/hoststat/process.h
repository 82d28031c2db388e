#pragma once

// Per-process figures from <proc>/PID/stat, statm, status, comm and cmdline.
//
// A pass reads each of a process's files at most once: enumeration reads
// stat (the create time needs it, and it also holds the command name, the
// CPU ticks and the thread count), and the handle remembers what was read
// for the rest of the pass. statm, cmdline and status are read only when a
// caller asks for a figure that needs them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/hoststat/source.h"

namespace zavel::hoststat {

// Per-process CPU times are counted at this fixed rate, whatever the
// system's tick rate says.
inline constexpr uint64_t kProcessTicksPerSecond = 100;

// The figures of /proc/PID/stat the collectors use (fields numbered from 1
// as in proc(5), the command name in parentheses being field 2).
struct PidFigures {
  uint64_t utime = 0;       // 14, ticks
  uint64_t stime = 0;       // 15, ticks
  uint64_t blkioTicks = 0;  // 42, ticks; 0 when the line is shorter or it does not parse
  uint64_t startTicks = 0;  // 22, ticks after boot
  int32_t numThreads = 0;   // 20
  bool hasTimes = false;    // fields 14 and 15 parsed
  bool hasThreads = false;  // field 20 parsed as a 32-bit integer
  bool hasStart = false;    // field 22 parsed
};

// A parsed stat line: the figures and the command name.
struct PidStat : PidFigures {
  std::string comm;  // field 2, between the first "(" and the last ")"
};

// A stat line. Fails only when it has no command name in parentheses; a
// field that is missing or does not parse is flagged, so that one bad field
// spoils only the figures derived from it.
[[nodiscard]] Result<PidStat> parsePidStat(std::string_view text);

struct MemorySizes {
  uint64_t rssBytes = 0;  // statm's second number × page size
  uint64_t vmsBytes = 0;  // statm's first number × page size
};

// statm's text split on single blanks (the final line feed dropped): the
// first six numbers must be base-10 unsigned 64-bit integers.
[[nodiscard]] Result<MemorySizes> parseStatm(std::string_view text, uint64_t pageSize);

// The Name line of a status file, trimmed of blanks and tabs. Fails with
// "no Name line" when there is none.
[[nodiscard]] Result<std::string_view> parseStatusName(std::string_view text);

// cmdline's NUL-separated arguments with the empty ones dropped, joined by
// single blanks, appended to out.
void joinCmdline(std::string_view raw, std::string& out);

// The base name of the first argument of a raw cmdline (BaseName: "." for
// an empty argument, "/" for slashes only). Empty when the command line is
// empty.
[[nodiscard]] std::string_view firstArgBase(std::string_view raw);

// A process's start as milliseconds since the epoch, from stat's start
// ticks: (boot time + start ticks ÷ 100) × 1000, whole-second resolution.
[[nodiscard]] int64_t epochMsFromStartTicks(uint64_t bootTimeSeconds, uint64_t startTicks);

// The CPU use averaged over a process's life: 100 × CPU seconds (utime +
// stime + blkio ticks at 100 per second) over the seconds from its start
// to now; 0 when that lifetime is not above 0.
[[nodiscard]] double lifetimeCPUPercent(const PidFigures& st, int64_t createMs, double nowSeconds);

// 100 × rss ÷ total in single precision; 0 when the total is 0.
[[nodiscard]] float memoryPercent(uint64_t rssBytes, uint64_t totalBytes);

// A process handle: its pid, and what the pass has read of it so far.
// Handles live in the process cache for one pass and are shared by the
// collectors that read them in that pass; they are not locked, as the
// collectors run one after another. A host may run tens of thousands of
// processes, and the handles of a pass are its largest buffer: a handle
// keeps no text that can be long (the command line stays with the reader
// that needs it) and no more of stat than the figures.
struct Process {
  explicit Process(int32_t pid) : pid(pid) {}

  int32_t pid;
  bool hasName = false;   // name worked out (Name)
  bool statRead = false;  // stat read and parsed at enumeration
  int64_t createMs = 0;   // 0 until known
  PidFigures figures;     // when statRead
  // When statRead, stat's command name until Name() has worked out the
  // name; the name from then on.
  std::string name;
  // Why stat could not be read or parsed; null when it was (or was not tried).
  std::unique_ptr<Error> statError;
};

// Every entry of <proc> whose name is a base-10 32-bit pid, in ascending
// order. A process whose folder cannot be opened (it exited, or the check
// fails) is left out; its stat file is read now and the create time worked
// out from it (a failure there only leaves them unknown). Failing to list
// <proc> fails the whole call.
[[nodiscard]] Result<std::vector<Process>> Processes(Source& src, FileReader& reader);

// Reads one process's files as "<pid>/<file>" relative to one open <proc>.
// Each read looks the pid up afresh, so the reads are not tied to one
// process: should the pid be reused between two reads, the later one reads
// the new process. A pass reads each file at most once, soon after the
// enumeration, which keeps that window short. One per collector; the buffer
// and the paths are reused from one process to the next.
class ProcessReader {
 public:
  ProcessReader(Source& src, FileReader& reader) : src_(src), reader_(reader) {}
  ~ProcessReader();
  ProcessReader(const ProcessReader&) = delete;
  ProcessReader& operator=(const ProcessReader&) = delete;

  // Makes p the process the next reads are about.
  void Select(Process& p);
  [[nodiscard]] Process& process() { return *process_; }
  [[nodiscard]] Source& source() { return src_; }

  // Whether the process's folder is still there, looked at once per
  // process: fails with "open <proc>/<pid>: no such file or directory" once
  // the process is gone.
  [[nodiscard]] Status CheckDir();
  // One of its files, valid until the next read.
  [[nodiscard]] Result<std::string_view> Read(const char* file);
  // The open <proc> the reads are relative to, opened on first use; for
  // the source's batched reads.
  [[nodiscard]] Result<int> ProcFd();
  // The path of the last file read, for error texts.
  [[nodiscard]] const std::string& lastPath() const { return filePath_; }

  // The selected process's joined command line, once read (the name read
  // may need it before the command-line read does); nullptr until then.
  [[nodiscard]] const std::string* joinedCmdline() const { return hasCmdline_ ? &cmdline_ : nullptr; }
  // Joins a raw cmdline into the reader's own buffer for the selected
  // process and returns it, valid until the next Select or join.
  std::string_view keepCmdline(std::string_view raw);
  // The selected process's statm sizes, read once.
  [[nodiscard]] std::optional<Result<MemorySizes>>& statm() { return statm_; }

 private:
  [[nodiscard]] Status openProc();

  Source& src_;
  FileReader& reader_;
  Process* process_ = nullptr;
  int procFd_ = -1;    // <proc>, opened on first use
  int dirErrno_ = -1;  // the folder check's answer (0: there); -1 until made
  char pidText_[16] = {};
  std::string dirPath_;   // <proc>/<pid>
  std::string filePath_;  // <proc>/<pid>/<file>, for error texts
  std::string relPath_;   // <pid>/<file>
  std::string cmdline_;   // the selected process's joined command line
  bool hasCmdline_ = false;
  std::optional<Result<MemorySizes>> statm_;  // the selected process's, read at most once
};

// The process name: comm when it is 1 to 14 bytes long, or longer than 15
// (only kernel threads have such names, and status would repeat them);
// otherwise the status Name, which, when 15 bytes or longer and the process
// has a command line, is replaced by the first argument's base name if that
// begins with it. Fails when the process is gone, when status cannot be read or has no
// Name, or when the command line cannot be read at that point.
[[nodiscard]] Result<std::string_view> Name(ProcessReader& r);

// The joined command line; empty for kernel threads. Fails when cmdline
// cannot be read. Valid until the reader selects another process.
[[nodiscard]] Result<std::string_view> Cmdline(ProcessReader& r);

// statm's text of process pid as sizes; a parse failure names the file.
[[nodiscard]] Result<MemorySizes> StatmSizes(Source& src, int32_t pid, std::string_view text);

// statm's sizes, read once while the process is selected.
[[nodiscard]] Result<MemorySizes> MemoryInfo(ProcessReader& r);

// Create time in milliseconds since the epoch, from the stat read at
// enumeration and the source's boot time.
[[nodiscard]] Result<int64_t> CreateTime(Source& src, Process& p);

// Lifetime-average CPU use in percent of one CPU, at the source's clock.
[[nodiscard]] Result<double> CPUPercent(Source& src, Process& p);

// The thread count. stat's field 20 is the count status shows on its
// Threads line, so the stat read at enumeration serves it.
[[nodiscard]] Result<int32_t> NumThreads(const Process& p);

}  // namespace zavel::hoststat
