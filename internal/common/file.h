#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace zavel {

// Reads whole files with open/read into one reused buffer: no iostreams, and
// no allocation once the buffer has grown to the largest file read. A file
// past the reader's bound fails rather than growing the buffer without end.
class FileReader {
 public:
  // Far above any kernel file or configuration the agent reads.
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  explicit FileReader(size_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}

  // The file's content, valid until the next read on this reader. Errors
  // read "open <path>: <reason>" or "read <path>: <reason>" and carry the
  // errno; a file past the bound fails with "read <path>: file too large".
  // When opened is given it tells which step failed: false for the open.
  [[nodiscard]] Result<std::string_view> Read(const std::string& path, bool* opened = nullptr);

  // Same, relative to an open directory (per-process files). The kernel
  // fills a read of these files up to their end, so a read that comes back
  // short ends the file: one read per file instead of two.
  [[nodiscard]] Result<std::string_view> ReadAt(int dirfd, const char* name, std::string_view pathForErrors);

 private:
  [[nodiscard]] Result<std::string_view> readFd(int fd, std::string_view path, bool shortReadEnds);

  size_t maxBytes_;
  std::string buf_;
};

// One whole file as a string of its own, for files read once (settings,
// certificates). Errors as FileReader::Read; a regular file whose size is
// past the bound fails without being read, and a buffer that cannot be had
// fails with "read <path>: out of memory".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t maxBytes = FileReader::kDefaultMaxBytes);

}  // namespace zavel
