#include "internal/common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zavel {

Result<std::string_view> FileReader::Read(const std::string& path, bool* opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto r = readFd(fd, path, false);
  ::close(fd);
  return r;
}

Result<std::string_view> FileReader::ReadAt(int dirfd, const char* name, std::string_view pathForErrors) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", pathForErrors, errno));
  auto r = readFd(fd, pathForErrors, true);
  ::close(fd);
  return r;
}

Result<std::string_view> FileReader::readFd(int fd, std::string_view path, bool shortReadEnds) {
  // One byte past the bound tells a file of exactly maxBytes_ from a longer one.
  const size_t limit = maxBytes_ + 1;
  if (buf_.size() < 4096) buf_.resize(std::min<size_t>(4096, limit));
  size_t len = 0;
  for (;;) {
    if (len == buf_.size()) {
      if (len >= limit) return Fail(ErrnoError("read", path, EFBIG));
      buf_.resize(std::min(buf_.size() * 2, limit));
    }
    const size_t room = buf_.size() - len;
    const ssize_t n = ::read(fd, buf_.data() + len, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    const bool filled = static_cast<size_t>(n) == room;
    len += static_cast<size_t>(n);
    if (shortReadEnds && !filled) break;
  }
  return std::string_view(buf_.data(), len);
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  FileReader reader(maxBytes);
  auto text = reader.Read(path);
  if (!text) return Fail(text.error());
  return std::string(*text);
}

}  // namespace zavel
