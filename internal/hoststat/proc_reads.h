#pragma once

// Per-process files read many at a time. A pass reads a few small files of
// every process; with one open, read and close each, the system calls
// themselves are most of a pass's cost on a host with thousands of
// processes. With io_uring the three are linked and submitted for dozens of
// files at once, a few system calls a batch. Where the kernel refuses a ring
// (io_uring disabled by sysctl, a seccomp profile or the unit's system call
// filter, an old kernel) the plain reads serve, with the same results: the
// choice is made once, at start.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/file.h"

namespace zavel::hoststat {

// One file of one process: "<pid>/<file>" under <proc>.
struct ProcFile {
  int32_t pid = 0;
  const char* file = "";  // "stat", "statm", "cmdline", "status"
};

// How a source reads per-process files.
class ProcReads {
 public:
  // A file's content (valid during the call only) or why it could not be
  // read, with the texts and codes of FileReader::ReadAt: "open
  // <proc>/<pid>/<file>: <reason>", "read …".
  using Done = std::function<void(size_t index, Result<std::string_view> content)>;

  virtual ~ProcReads() = default;
  // "io_uring" or "plain reads".
  [[nodiscard]] virtual const char* Mode() const = 0;
  // Reads each file relative to procFd (the open <proc> whose path is
  // procPath) and hands it to done, in the order of files. plain reads the
  // files the batch cannot (one longer than a batch slot is read again in
  // full) into its buffer.
  virtual void Read(int procFd, std::string_view procPath, std::span<const ProcFile> files, FileReader& plain,
                    const Done& done) = 0;
};

// One open/read/close after another.
[[nodiscard]] std::unique_ptr<ProcReads> PlainProcReads();

enum class ProcReadMode : uint8_t { Auto, Plain, Uring };

// ZAVEL_PROC_READS: "plain" or "io_uring" force a mode (tests, and an
// operator who would rather not use io_uring); unset or anything else:
// auto.
[[nodiscard]] ProcReadMode ProcReadModeFromEnvironment();

struct ProcReadsChoice {
  std::unique_ptr<ProcReads> reads;
  // Why the plain reads serve when io_uring was asked for or tried: empty
  // when io_uring serves or plain was asked for.
  std::string why;
};

// Auto: io_uring when this kernel grants a ring with what the batches need
// (direct descriptors, linked open, read and close), the plain reads
// otherwise. Uring: the same, as a requirement the caller may check through
// why. Plain: the plain reads.
[[nodiscard]] ProcReadsChoice ChooseProcReads(ProcReadMode mode);

// The path a per-process file is named by in errors: <proc>/<pid>/<file>.
void ProcFilePath(std::string_view procPath, int32_t pid, const char* file, std::string& out);

}  // namespace zavel::hoststat
