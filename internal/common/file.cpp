#include "internal/common/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "internal/common/fd.h"

namespace zavel {

namespace {

// Reads fd to its end into buf from its start, growing buf by doubling up to
// maxBytes + 1: one byte past the bound tells a file of exactly maxBytes from
// a longer one. Returns the length read; buf keeps its grown size.
Result<size_t> readInto(int fd, std::string& buf, size_t maxBytes, std::string_view path, bool shortReadEnds) {
  const size_t limit = maxBytes + 1;
  if (buf.empty()) buf.resize(std::min<size_t>(4096, limit));
  size_t len = 0;
  for (;;) {
    if (len == buf.size()) {
      if (len >= limit) return Fail(ErrnoError("read", path, EFBIG));
      buf.resize(std::min(buf.size() * 2, limit));
    }
    const size_t room = buf.size() - len;
    const ssize_t n = ::read(fd, buf.data() + len, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    const bool filled = static_cast<size_t>(n) == room;
    len += static_cast<size_t>(n);
    if (shortReadEnds && !filled) break;
  }
  return len;
}

}  // namespace

Result<std::string_view> FileReader::Read(const std::string& path, bool* opened) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (opened != nullptr) *opened = fd.valid();
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  return readFd(fd.get(), path, false);
}

Result<std::string_view> FileReader::ReadAt(int dirfd, const char* name, std::string_view pathForErrors) {
  const Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", pathForErrors, errno));
  return readFd(fd.get(), pathForErrors, true);
}

Result<std::string_view> FileReader::readFd(int fd, std::string_view path, bool shortReadEnds) {
  auto len = readInto(fd, buf_, maxBytes_, path, shortReadEnds);
  if (!len) return Fail(len.error());
  return std::string_view(buf_.data(), *len);
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  // Only a regular file knows its size (a device or a pipe says 0, and so do
  // the kernel's own files): one past the bound fails unread, and one within
  // it is read into a buffer of its size, in two reads.
  size_t first = 0;
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(ErrnoError("read", path, EFBIG));
    first = static_cast<size_t>(st.st_size) + 1;
  }
  try {
    std::string text(std::min(first, maxBytes + 1), '\0');
    auto len = readInto(fd.get(), text, maxBytes, path, false);
    if (!len) return Fail(len.error());
    text.resize(*len);
    return text;
  } catch (const std::bad_alloc&) {
    return Fail(fmt::format("read {}: out of memory", path));
  }
}

}  // namespace zavel
